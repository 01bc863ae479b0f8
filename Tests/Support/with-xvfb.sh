#!/usr/bin/env bash
# with-xvfb.sh <command...>: runs the command under an Xvfb of its own (1280x800), on a display number
# away from the low ones other sessions take; answers the command's exit code.
set -euo pipefail
unset WAYLAND_DISPLAY DISPLAY
log="$(mktemp /tmp/orvek-xvfb-XXXXXX.log)"
xvfb="" child=""
cleanup() {
    [ -n "$child" ] && kill "$child" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    rm -f "$log"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
wait_for() { local end=$((SECONDS + $1)); shift; until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.2; done; }

for try in $(seq 1 20); do
    n=$((200 + RANDOM % 600))
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$log" 2>&1 &
    xvfb=$!
    if wait_for 10 test -e "/tmp/.X11-unix/X$n" && kill -0 "$xvfb" 2>/dev/null; then
        export DISPLAY=":$n"
        break
    fi
    kill "$xvfb" 2>/dev/null || true
    xvfb=""
done
[ -n "${DISPLAY:-}" ] || { echo "Xvfb did not start"; cat "$log"; exit 1; }
# In the background, so a stop (a test's time-out) ends the command and the display too.
"$@" &
child=$!
status=0
wait "$child" || status=$?
child=""
exit "$status"
