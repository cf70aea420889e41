#!/bin/sh
# A private PulseAudio daemon with one null sink, so that Wine's DirectSound
# renderer has a device to play into. Its runtime, state and config live in
# DIR (inside the build tree); it is never the user's own daemon.
#   pulse.sh start DIR    start it and wait until it answers
#   pulse.sh stop DIR     stop the daemon started from DIR
set -u
dir=${2:?usage: pulse.sh start|stop DIR}
pidfile="$dir/daemon.pid"
env_for_pulse() {
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config"
    export PULSE_STATE_PATH="$dir/state" PULSE_RUNTIME_PATH="$dir/run/pulse"
    export PULSE_SERVER="unix:$dir/run/native"
}
case "$1" in
start)
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
        kill "$(cat "$pidfile")"
        sleep 1
    fi
    rm -rf "$dir"
    mkdir -p "$dir/home" "$dir/run/pulse" "$dir/config" "$dir/state"
    chmod 700 "$dir/run" "$dir/run/pulse"
    env_for_pulse
    # -n: no default script; the null sink and the native protocol on our socket.
    # As root PulseAudio warns but runs; it needs no D-Bus.
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-module-loading=no \
        --load=module-null-sink \
        "--load=module-native-protocol-unix socket=$dir/run/native auth-anonymous=1" \
        --log-target=stderr </dev/null >"$dir/daemon.log" 2>&1 &
    echo $! >"$pidfile"
    i=0
    while [ $i -lt 100 ]; do
        if pactl info >/dev/null 2>&1; then
            echo "pulseaudio ready: $PULSE_SERVER (pid $(cat "$pidfile"))"
            pactl list short sinks
            exit 0
        fi
        kill -0 "$(cat "$pidfile")" 2>/dev/null || break
        sleep 0.1
        i=$((i + 1))
    done
    echo "pulseaudio did not start:" >&2
    cat "$dir/daemon.log" >&2
    exit 1
    ;;
stop)
    if [ -f "$pidfile" ]; then
        pid=$(cat "$pidfile")
        kill "$pid" 2>/dev/null
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
        kill -9 "$pid" 2>/dev/null
        rm -f "$pidfile"
    fi
    echo "pulseaudio stopped"
    ;;
*)
    echo "usage: pulse.sh start|stop DIR" >&2
    exit 2
    ;;
esac
