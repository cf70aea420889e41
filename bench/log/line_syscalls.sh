#!/bin/sh
# Counts the Linux system calls that one log line costs under Wine. Runs "log_bench --only collector"
# (the log writing through RVLogCollector) and "log_bench --only bare" (the bare pipe loop) at two line
# counts each under strace, which also watches the prefix's wineserver meanwhile; the difference of the
# counts divided by the difference of the lines is the cost of one line, start-up and exit cancelled out.
#   bench/log/line_syscalls.sh [BUILD_DIR]   (default build/mingw64; WINEPREFIX, if set, names the prefix)
set -eu
build=$(cd "${1:-build/mingw64}" && pwd)
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}" RV_WINE_LOGDIR="${RV_WINE_LOGDIR:-$build/winelogs}" WINEDEBUG=-all
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/../../cmake/wine.sh" start >/dev/null
want=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
server=
for p in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
    case "$(readlink "/proc/$p/cwd")" in */"$want") server=$p ;; esac
done
[ -n "$server" ] || { echo "no wineserver found for $WINEPREFIX" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bench="$build/bench/log/log_bench.exe"
small=${RV_SMALL:-2000}
large=${RV_LARGE:-12000}

# calls FILE: the calls of the total rows of strace -c's summary (one row per personality, 64 and 32 bit).
calls() { awk '$NF == "total" { n += $4 } END { print n + 0 }' "$1"; }

run() {  # run PHASE LINES: prints "<calls of the Windows processes> <calls of the wineserver>"
    strace -c -o "$out/server" -p "$server" 2>/dev/null &
    tracer=$!
    sleep 0.5
    # The prefix's service processes already run, so this follows only the benchmark and its collector.
    strace -f -c -o "$out/client" wine "$bench" --only "$1" --lines "$2" </dev/null >"$out/print" 2>&1
    kill -INT $tracer
    wait $tracer || true
    [ -z "${RV_DEBUG:-}" ] || echo "debug: $(calls "$out/client") $(calls "$out/server")" >&2
    echo "$(calls "$out/client") $(calls "$out/server")"
}

for phase in ${RV_PHASES:-collector bare}; do
    set -- $(run $phase $small)
    c1=$1 s1=$2
    set -- $(run $phase $large)
    c2=$1 s2=$2
    awk -v p=$phase -v c1="$c1" -v c2="$c2" -v s1="$s1" -v s2="$s2" -v n=$((large - small)) 'BEGIN {
        printf "%-9s per line: %5.1f system calls in the Windows processes, %5.1f in the wineserver, %5.1f in all\n",
               p, (c2 - c1) / n, (s2 - s1) / n, (c2 - c1 + s2 - s1) / n }'
done
