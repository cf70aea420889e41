#!/bin/sh
# Wine helper for the build and the tests.
#   wine.sh start         create the prefix if needed, start a persistent wineserver
#   wine.sh stop          shut that wineserver down
#   wine.sh run EXE ARGS  run a Windows program in the prefix, passing its exit code
#   wine.sh exec EXE ARGS the same with the program's output straight on the terminal
#                         (after "start", so that no service process holds it open)
# WINEPREFIX must name the private prefix (never the user's ~/.wine).
set -u
: "${WINEPREFIX:?WINEPREFIX must be set to the private prefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
logdir="${RV_WINE_LOGDIR:-$WINEPREFIX/../winelogs}"
mkdir -p "$logdir"

# The pid of the wineserver that serves this prefix, if one runs.
server_pid() {
    for p in /proc/[0-9]*; do
        case "$(cat "$p/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
        if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            echo "${p#/proc/}"
            return
        fi
    done
}

# Kills every process of this prefix but this shell: the Windows programs and
# Wine's launchers and services, left waiting by a dead server.
kill_prefix_processes() {
    for p in /proc/[0-9]*; do
        n=${p#/proc/}
        [ "$n" -ne $$ ] || continue
        case "$(cat "$p/comm" 2>/dev/null)" in sh | dash | bash | ctest) continue ;; esac
        if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            kill -9 "$n" 2>/dev/null
        fi
    done
}

case "${1:-}" in
start)
    # A prefix made by another Wine installation (say, before its 32-bit side was
    # installed) cannot run programs: make it anew.
    stamp="$(wine --version 2>/dev/null) $(ls -d /usr/lib/*/wine/*-windows 2>/dev/null | tr '\n' ' ')"
    if [ -f "$WINEPREFIX/system.reg" ] && [ "$(cat "$WINEPREFIX/.rv-wine-stamp" 2>/dev/null)" != "$stamp" ]; then
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
    # A prefix is kept only once its registry on disk holds the filter graph
    # manager: a wineserver that crashes while wineboot registers the system's
    # DLLs leaves a prefix where COM classes are missing. One more try, then give up.
    healthy() {
        grep -qi 'e436ebb3-524f-11ce-9f53-0020af0ba770' "$WINEPREFIX/system.reg" 2>/dev/null
    }
    tries=0
    while [ ! -f "$WINEPREFIX/.rv-wine-stamp" ] || ! healthy; do
        if [ $tries -ge 2 ]; then
            cat "$logdir/wineboot.log"
            echo "wine.sh: wineboot made no usable prefix in $WINEPREFIX" >&2
            exit 1
        fi
        tries=$((tries + 1))
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        wineboot -i </dev/null >"$logdir/wineboot.log" 2>&1 || { cat "$logdir/wineboot.log"; exit 1; }
        # The registry reaches the disk when the server ends.
        wineserver -w >/dev/null 2>&1 || true
        printf '%s' "$stamp" >"$WINEPREFIX/.rv-wine-stamp"
    done
    wineserver -p </dev/null >"$logdir/wineserver.log" 2>&1 &
    # Bring up the prefix's service processes now, detached from the caller's pipes.
    wine cmd /c exit 0 </dev/null >"$logdir/services.log" 2>&1
    server_pid >"$logdir/wineserver.pid"
    echo "wine prefix ready: $WINEPREFIX (wineserver $(cat "$logdir/wineserver.pid"))"
    ;;
stop)
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -f "$logdir/wineserver.pid"
    echo "wineserver stopped"
    ;;
run)
    shift
    # Output goes through a file: a Wine service process started by this program
    # would keep a pipe open and make the caller wait for ever.
    out=$(mktemp "$logdir/run.XXXXXX")
    wine "$@" </dev/null >"$out" 2>&1 &
    child=$!
    # The persistent server ends only by "stop". When it dies under a program,
    # the program's threads wait for its answers for ever (and its watchdog
    # with them): kill what runs in the prefix and say that Wine failed.
    pid=$(cat "$logdir/wineserver.pid" 2>/dev/null)
    died=""
    while kill -0 $child 2>/dev/null; do
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            died=yes
            # The tests after this one run on servers that Wine starts itself.
            rm -f "$logdir/wineserver.pid"
            sleep 2
            kill_prefix_processes
            break
        fi
        sleep 0.5
    done
    wait $child
    rc=$?
    cat "$out"
    rm -f "$out"
    if [ -n "$died" ]; then
        echo "wine.sh: Wine's own server (wineserver, pid $pid) died during this test: a crash of Wine, not a result of the test (see $logdir/wineserver.log)"
        [ $rc -ne 0 ] || rc=125
    fi
    exit $rc
    ;;
exec)
    shift
    exec wine "$@"
    ;;
*)
    echo "usage: wine.sh start|stop|run|exec EXE [ARGS...]" >&2
    exit 2
    ;;
esac
