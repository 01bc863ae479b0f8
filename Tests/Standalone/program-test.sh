#!/usr/bin/env bash
# program-test.sh <program> <work folder>: runs the program with a private HOME, on the display it is
# given (run under Tests/Support/with-xvfb.sh).
set -euo pipefail
program="$1"
work="$2/program-test"
rm -rf "$work"
mkdir -p "$work"
# A short HOME, so the socket lies in the app-data folder.
export HOME="$(mktemp -d /tmp/orvek-program-XXXXXX)"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR WAYLAND_DISPLAY
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$HOME"; }
trap cleanup EXIT

fail() { echo "FAILED: $*"; echo "--- program output"; cat "$work/first.log" || true; exit 1; }

wait_for() {  # wait_for <seconds> <command...>
    local end=$((SECONDS + $1)); shift
    until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.2; done
}

# An older build's settings, with a value the move keeps.
mkdir -p "$HOME/.orvek"
printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' '<PROPERTIES><VALUE name="note" val="from an older build"/></PROPERTIES>' >"$HOME/.orvek/orvek.settings"

"$program" >"$work/first.log" 2>&1 &
first=$!
pids+=($first)
socket="$HOME/.local/share/orvek/instance.sock"
wait_for 120 test -S "$socket" || fail "the first start does not listen for later starts"
[ "$(stat -c %a "$socket")" = 600 ] || fail "the socket is not private"

# The window shows.
wait_for 30 bash -c "xwininfo -root -tree | grep -q '\"orvek\"'" || fail "no window named orvek"
xwd -root -silent | convert xwd:- "$work/screen.png" 2>/dev/null || true

# A later start hands its link over and ends at once.
start=$SECONDS
"$program" "orvek://open?link=https%3A%2F%2Forvek.app%2Fp%2Fabc" >"$work/second.log" 2>&1 || fail "the second start failed"
[ $((SECONDS - start)) -lt 10 ] || fail "the second start took too long"
wait_for 10 grep -q "received a link from the command line" "$work/first.log" || fail "the link did not arrive"
kill -0 "$first" || fail "the first instance ended"
"$program" --only-hand-over >/dev/null 2>&1 || fail "--only-hand-over did not reach the running program"

# Asked to quit, it saves the container state and ends.
kill -TERM "$first"
wait_for 60 bash -c "! kill -0 $first 2>/dev/null" || fail "the program did not end"
wait "$first" || fail "the program ended with an error"
code=0
"$program" --only-hand-over >/dev/null 2>&1 || code=$?
[ "$code" = 75 ] || fail "--only-hand-over with nothing running answered $code, not 75"
# With no account resident the settings lie in the app-data folder, owner-only; an older build's
# ~/.orvek/orvek.settings was moved there at the start.
settings="$HOME/.local/share/orvek/orvek.settings"
grep -q 'filterState' "$settings" || fail "no filterState saved"
[ "$(stat -c %a "$settings")" = 600 ] || fail "the settings file is not private"
grep -q 'from an older build' "$settings" || fail "the older settings were not moved"
[ ! -e "$HOME/.orvek" ] || fail "the older settings folder is still there"
echo "ok"
