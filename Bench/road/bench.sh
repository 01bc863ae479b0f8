#!/usr/bin/env bash
# The main road's timings on optimised builds, each under an Xvfb of its own:
#  - sign-in approval to signed in, click to listed after "add to my plugins", and a second start's
#    hand-over: the main-road test (Tests/Road) run against an optimised program with its switches;
#  - command to a painted page on a second start of scripts/run, the script's own work included
#    (second-start.sh).
# Usage: Bench/road/bench.sh [runs of the second start, 3 unless given]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../../scripts/common.sh"

install_packages
build="${ORVEK_ROAD_BENCH_BUILD_DIR:-$cache/build-road-bench}"
configure "$build" -DCMAKE_BUILD_TYPE=Release -DORVEK_TESTS=OFF -DORVEK_TEST_SWITCHES=ON
cmake --build "$build" -j "$jobs" --target orvek_app orvek_local_service_main >/dev/null
out="$build/road-bench"
rm -rf "$out" && mkdir -p "$out"

echo "== the main road on the optimised program"
ORVEK_PROGRAM="$build/program/orvek" ORVEK_LOCAL_SERVICE="$build/LocalService/orvek-local-service" ORVEK_ROAD_SHOTS="$out" \
    bash "$root/Tests/Support/with-xvfb.sh" node --test --test-concurrency=1 "$root/Tests/Road/road.test.mjs" >"$out/road.log" 2>&1 \
    || echo "(some steps failed: $out/road.log)"
cat "$out/figures.json" 2>/dev/null || echo "no figures: $out/road.log"

echo "== command to a painted page on a second start of scripts/run"
bash "$root/Tests/Support/with-xvfb.sh" bash "$here/second-start.sh" "${1:-3}"
