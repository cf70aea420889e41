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
        if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            echo "${p#/proc/}"
            return
        fi
    done
}

# Kills the Wine processes of this prefix (the Windows programs, Wine's
# launchers and services), left waiting by a dead server; the shells and
# tools of the other tests' runs live on.
kill_prefix_processes() {
    for p in /proc/[0-9]*; do
        n=${p#/proc/}
        case "$(readlink "$p/exe" 2>/dev/null)" in */wine/* | */wine | */wine64 | */wine-preloader | */wine64-preloader) ;; *) continue ;; esac
        if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            kill -9 "$n" 2>/dev/null
        fi
    done
}

# Starts the persistent server and the prefix's service processes, detached
# from the caller's pipes, and records the server's pid. A crash of the server
# leaves a core file in its own folder (/tmp/.wine-UID/server-*).
start_server() {
    (ulimit -c unlimited 2>/dev/null; exec wineserver -p) </dev/null >>"$logdir/wineserver.log" 2>&1 &
    wine cmd /c exit 0 </dev/null >"$logdir/services.log" 2>&1
    server_pid >"$logdir/wineserver.pid"
}

# After the server $1 died: once for all the tests that saw it die, keep its
# core file in the log folder, kill what still waits for it in the prefix and
# start a new one.
recover_server() {
    (
        flock 9
        cur=$(cat "$logdir/wineserver.pid" 2>/dev/null)
        if [ -z "$cur" ] || [ "$cur" = "$1" ] || ! kill -0 "$cur" 2>/dev/null; then
            # The server's folder is named after the prefix's device and inode.
            # shellcheck disable=SC2046 # two numbers
            dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
            for core in /tmp/.wine-"$(id -u)"/"$dir"/core /tmp/wine-*/"$dir"/core; do
                [ -f "$core" ] && mv "$core" "$logdir/wineserver-$1.core"
            done
            kill_prefix_processes
            start_server
        fi
    ) 9>"$logdir/recover.lock"
}

# The processes of one run: the launcher $1 and its descendants (the Windows
# program and the programs it started), never another test's run of the same
# program. Their own prefix only: a shared wineserver's services are not ours.
run_processes() {
    # pid and parent pid of every process (the name in field 2 may hold blanks).
    # One pass over all of them: a process per entry would take seconds on a busy machine.
    # shellcheck disable=SC2016 # awk's own variables
    table=$(cat /proc/[0-9]*/stat 2>/dev/null | awk '{ i = match($0, /\) [A-Za-z] [0-9]+ /); if (i) { split(substr($0, i + 2), f, " "); print $1, f[2] } }')
    todo=$1
    while [ -n "$todo" ]; do
        next=""
        for p in $todo; do
            if tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
                echo "$p"
            fi
            next="$next $(printf '%s\n' "$table" | awk -v p="$p" '$2 == p { print $1 }')"
        done
        todo=$(echo $next)
    done
}

# One line per thread of the run's processes ($1: its launcher): what each waits in.
thread_states() {
    for n in $(run_processes "$1"); do
        cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$n/cmdline" | cut -c1-60)
        for t in /proc/"$n"/task/*; do
            [ -d "$t" ] || continue
            printf '  %s thread %s: state %s, in %s\n' "$cmd" "${t##*/}" \
                "$(cut -d' ' -f3 "$t/stat" 2>/dev/null)" "$(cat "$t/wchan" 2>/dev/null)"
        done
    done
}

# Runs the program once with its output in $out; sets rc, died to the pid of
# the persistent server if that ended meanwhile, and hung when the program
# outlived RV_RUN_TIMEOUT_S (set below CTest's timeout, above the program's
# own watchdog), which only a program stuck in Wine itself does.
run_once() {
    wine "$@" </dev/null >"$out" 2>&1 &
    child=$!
    pid=$(cat "$logdir/wineserver.pid" 2>/dev/null)
    died=""
    hung=""
    t0=$(date +%s)
    while kill -0 $child 2>/dev/null; do
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        if [ -n "${RV_RUN_TIMEOUT_S:-}" ] && [ $(($(date +%s) - t0)) -ge "$RV_RUN_TIMEOUT_S" ]; then
            hung=$(thread_states $child)
            tree=$(run_processes $child)
            for n in $tree; do kill -9 "$n" 2>/dev/null; done
            break
        fi
        sleep 0.5
    done
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
        died=$pid
        # Whatever the program still does, it waits for the dead server.
        sleep 1
        recover_server "$pid"
    fi
    wait $child
    rc=$?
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
    : >"$logdir/wineserver.log"
    start_server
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
    # The persistent server ends only by "stop". When it dies under a program,
    # the program's threads wait for its answers for ever (its watchdog with
    # them). That is Wine's crash, not the program's result: say so, and run
    # the program once more on a new server; its second run decides.
    run_once "$@"
    cat "$out"
    if [ -n "$hung" ] && [ ! -s "$out" ]; then
        echo "wine.sh: $(basename "$1") printed nothing in ${RV_RUN_TIMEOUT_S} s: Wine never started it (its threads:)"
        printf '%s\n' "$hung"
        echo "wine.sh: running it once more"
        run_once "$@"
        cat "$out"
    fi
    if [ -n "$hung" ]; then
        echo "wine.sh: $(basename "$1") did not end within ${RV_RUN_TIMEOUT_S} s, and its own watchdog did not end it; its threads:"
        printf '%s\n' "$hung"
        rc=124
    fi
    if [ -n "$died" ]; then
        echo "wine.sh: Wine's own server (wineserver, pid $died) died during this test: a crash of Wine, not a result of the test (core: $logdir/wineserver-$died.core); running it once more on a new server"
        first=$died
        run_once "$@"
        cat "$out"
        if [ -n "$died" ]; then
            echo "wine.sh: Wine's own server (wineserver, pid $died) died again (after $first): Wine cannot run this test here"
            [ $rc -ne 0 ] || rc=125
        fi
    fi
    rm -f "$out"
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
