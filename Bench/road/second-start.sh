#!/usr/bin/env bash
# second-start.sh <runs>: on the display it is given, starts scripts/run once in a private HOME (the
# build and first start, untimed), quits it, then times <runs> more starts from the command to a
# painted page (the page drawn in the window: many colours, not its one fill), the script's own work included.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-3}"
real_cache="${ORVEK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvek-build}"
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
export ORVEK_CACHE="$real_cache"
export ORVEK_RUN_BUILD_DIR="${ORVEK_ROAD_RUN_BUILD_DIR:-$real_cache/build-road-run}"
export HOME="$(mktemp -d /tmp/orvek-bench-XXXXXX)"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR
export ORVEK_LOCAL_SERVICE_PORT=$((20000 + RANDOM % 20000))
export JACK_NO_AUDIO_RESERVATION=1
# JACK's registry in /dev/shm keeps eight servers and gives an entry left by a killed one back only to a
# server of the same name: the names come from the road rig's pool, the first that starts is used.
jack=""
for name in orvek-jack-{0..7}; do
    started="$(date +%s.%N)"
    jackd -n "$name" --no-realtime -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
    jack=$!
    socket="/dev/shm/jack_${name}_$(id -u)_0"
    for _ in $(seq 200); do
        kill -0 "$jack" 2>/dev/null || break
        [ -e "$socket" ] && awk -v a="$(stat -c %.9Y "$socket")" -v b="$started" 'BEGIN { exit !(a >= b) }' && break
        sleep 0.05
    done
    sleep 0.5  # a name in use ends jackd at once
    if kill -0 "$jack" 2>/dev/null; then
        export JACK_DEFAULT_SERVER="$name"
        break
    fi
    jack=""
done
[ -n "$jack" ] || { echo "no JACK server could start" >&2; exit 1; }
run_pid=""
cleanup() {
    [ -n "$run_pid" ] && kill -- -"$run_pid" 2>/dev/null
    [ -n "$jack" ] && kill "$jack" 2>/dev/null
    rm -rf "$HOME"
}
trap cleanup EXIT

now() { date +%s.%N; }
painted() {  # painted: the window exists and shows the page's drawing (text and edges make many
             # colours; the window's own fill before the page, one or two)
    local id colours
    id="$(xdotool search --name '^orvek$' 2>/dev/null | head -1)" || return 1
    [ -n "$id" ] || return 1
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || return 1
    colours="$(xwd -root -silent | convert xwd:- -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -format %k info:)" || return 1
    [ "${colours:-0}" -ge 50 ]
}
start_and_wait() {  # sets took: the seconds from the command to a painted page (not in a subshell,
                    # so that run_pid stays known to quit_program)
    local t0 t1
    t0="$(now)"
    setsid "$root/scripts/run" >"$HOME/run.log" 2>&1 &
    run_pid=$!
    until painted; do
        kill -0 "$run_pid" 2>/dev/null || { echo "scripts/run ended:"; cat "$HOME/run.log"; exit 1; }
        sleep 0.05
    done
    t1="$(now)"
    took="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
}
quit_program() {  # ends the program and waits until its window is gone
    pkill -TERM -f "^$ORVEK_RUN_BUILD_DIR/program/orvek" -s "$run_pid" 2>/dev/null || true
    for _ in $(seq 1 600); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
    kill -- -"$run_pid" 2>/dev/null || true
    run_pid=""
    for _ in $(seq 1 100); do xdotool search --name '^orvek$' >/dev/null 2>&1 || break; sleep 0.1; done
}

start_and_wait
echo "first start (builds when needed): $took s"
quit_program
for i in $(seq 1 "$runs"); do
    start_and_wait
    echo "second start $i: command to a painted page $took s"
    quit_program
done
