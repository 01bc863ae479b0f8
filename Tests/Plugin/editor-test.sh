#!/usr/bin/env bash
# editor-test.sh <test program> <work folder> <cycles>: runs the plug-in editor tests under an Xvfb of
# their own; the screenshot lands in <work folder>/editor.png.
set -euo pipefail
program="$1"; work="$2"; cycles="$3"
mkdir -p "$work"
unset WAYLAND_DISPLAY DISPLAY
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
wait_for() { local end=$((SECONDS + $1)); shift; until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.2; done; }

for try in $(seq 1 20); do
    n=$((200 + RANDOM % 600))
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb=$!
    if wait_for 10 test -e "/tmp/.X11-unix/X$n" && kill -0 "$xvfb" 2>/dev/null; then
        pids+=($xvfb); export DISPLAY=":$n"; break
    fi
    kill "$xvfb" 2>/dev/null || true
done
[ -n "${DISPLAY:-}" ] || { echo "Xvfb did not start"; exit 1; }

export ORVEK_PLUGIN_CYCLES="$cycles" ORVEK_PLUGIN_SCREENSHOT="$work/editor.png"
"$program" --gtest_filter='PluginEditor.*'
