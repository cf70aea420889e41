#!/bin/sh
# Where one log line's cost goes, per thread and per call: the Linux system calls of every thread of the
# Windows processes (strace -f) and of the wineserver, and the Wine-server requests of every thread
# (wineserver -d1), for "log_bench --only collector" (the log writing through RVLogCollector) and
# "log_bench --only bare" (the bare pipe loop). Each phase runs at two line counts on a copy of the
# build's prefix with a wineserver of its own; the difference of the counts over the difference of the
# lines is the cost of one line, start-up and exit cancelled out. The server's lines of its request trace
# (writes to its standard error) are left out of its system calls; the trace slows the server, so the
# totals are a little above bench/log/line_syscalls.sh's.
#   bench/log/line_breakdown.sh [BUILD_DIR]   (default build/mingw64; RV_CPUS, default 12-14)
set -eu
build=$(cd "${1:-build/mingw64}" && pwd)
cpus=${RV_CPUS:-12-14}
work="$build/line-breakdown"
rm -rf "$work"
mkdir -p "$work"
cp -a "$build/wineprefix" "$work/prefix"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work/prefix"' EXIT
bench="$build/bench/log/log_bench.exe"
small=${RV_SMALL:-2000}
large=${RV_LARGE:-10000}
sym() { x86_64-w64-mingw32-nm -C "$bench" | awk -v s="$1" 'index($0, s) { print $1; exit }' | sed 's/^0*//'; }
counter=$(sym "CountLines(")
drain=$(sym "DrainPipe(")

run() {  # run PHASE LINES: leaves $work/PHASE.LINES.{server,strace,wsstrace}
    base="$work/$1.$2"
    wineserver -k >/dev/null 2>&1 || true
    taskset -c "$cpus" wineserver -f -d1 2>"$base.server" &
    server=$!
    sleep 1
    taskset -c "$cpus" wine cmd /c exit 0 >/dev/null 2>&1  # the prefix's services up before the trace
    strace -o "$base.wsstrace" -p "$server" 2>/dev/null &
    tracer=$!
    sleep 0.5
    taskset -c "$cpus" strace -f -o "$base.strace" wine "$bench" --only "$1" --lines "$2" </dev/null \
        >"$base.out" 2>&1 || true
    kill -INT "$tracer"
    wait "$tracer" || true
    wineserver -k >/dev/null 2>&1 || true
    wait "$server" || true
}

# count PHASE LINES: "thread<TAB>kind<TAB>call<TAB>count", kind "sys" (system call) or "req" (request).
count() {
    base="$work/$1.$2"
    awk -v counter="$counter" -v drain="$drain" -v out="$base.roles" '
    # A thread belongs to the process of the thread that asked for it, unless it is a first thread.
    / new_process\( / { if (match($0, /[A-Za-z_0-9]+\.exe/)) image[$1] = substr($0, RSTART, RLENGTH) }
    / new_process\(\) = 0 / { match($0, /pid=[0-9a-f]+/); pname[substr($0, RSTART + 4, RLENGTH - 4)] = image[$1] }
    / new_thread\(\) = 0 / { match($0, /tid=[0-9a-f]+/); creator[substr($0, RSTART + 4, RLENGTH - 4) ":"] = $1 }
    / init_first_thread\(\) = 0 / { match($0, /pid=[0-9a-f]+/); wpid[$1] = substr($0, RSTART + 4, RLENGTH - 4) }
    / init_(first_)?thread\( / {
        match($0, /unix_tid=[0-9]+/); utid[$1] = substr($0, RSTART + 9, RLENGTH - 9)
        e = ""
        if (match($0, /entry=[0-9a-f]+/)) { e = substr($0, RSTART + 6, RLENGTH - 6); sub(/^0+/, "", e) }
        what[$1] = $0 ~ /init_first_thread/ ? "main thread" : e == counter ? "thread reading its stdout" \
            : e == drain ? "reader thread" : "other threads"
    }
    match($0, /^[0-9a-f]+: [a-z_]+\(/) && $0 !~ /\) = / {
        name = substr($0, index($0, " ") + 1); name = substr(name, 1, index(name, "(") - 1)
        req[$1 "\t" name]++
    }
    function process(w, n) { while (!(w in wpid) && w in creator && n++ < 100) w = creator[w]; return wpid[w] }
    END {
        for (w in what) {
            p = pname[process(w)]
            p = p == "log_bench.exe" ? "log side (log_bench)" : p == "RVLogCollector.exe" ? "collector" : "other Wine processes"
            if (p == "other Wine processes") role[w] = p; else role[w] = p ": " what[w]
            print "role", utid[w], role[w] > out
        }
        for (k in req) { split(k, a, "\t"); print ((a[1] in role) ? role[a[1]] : "other Wine processes") "\treq\t" a[2] "\t" req[k] }
    }' "$base.server"
    { cat "$base.roles"; cat "$base.strace"; } | awk '
        /^role / { t = $2; sub(/^role [0-9]+ /, ""); role[t] = $0; next }
        match($0, /^[0-9]+ +[a-z_0-9]+\(/) {
            t = $1; c = $2; sub(/\(.*/, "", c)
            n[t "\t" c]++
        }
        END { for (k in n) { split(k, a, "\t"); print ((a[1] in role) ? role[a[1]] : "other Wine processes") "\tsys\t" a[2] "\t" n[k] } }'
    awk 'match($0, /^[a-z_0-9]+\(/) && $0 !~ /^write\(2,/ { c = $0; sub(/\(.*/, "", c); n[c]++ }
         END { for (c in n) print "wineserver\tsys\t" c "\t" n[c] }' "$base.wsstrace"
}

for phase in ${RV_PHASES:-collector bare}; do
    run "$phase" "$small"
    run "$phase" "$large"
    count "$phase" "$small" >"$work/$phase.small"
    count "$phase" "$large" >"$work/$phase.large"
    rm -f "$work/$phase".*.strace "$work/$phase".*.wsstrace "$work/$phase".*.server  # large; the counts stay
    for kind in sys req; do
        awk -F'\t' -v lines=$((large - small)) -v phase="$phase" -v kind="$kind" '
            $2 != kind { next }
            FNR == NR { a[$1 "\t" $3] += $4; roles[$1] = 1; calls[$3] = 1; next }
            { b[$1 "\t" $3] += $4; roles[$1] = 1; calls[$3] = 1 }
            END {
                printf "\n%s: %s per line (%d lines between the two runs)\n", phase,
                    kind == "sys" ? "Linux system calls" : "Wine-server requests", lines
                printf "%-44s %7s  %s\n", "thread", "per line", "by call (per line, 0.05 and more)"
                all = 0
                for (ro in roles) {
                    tot = 0; line = ""
                    for (c in calls) {
                        d = (b[ro "\t" c] - a[ro "\t" c]) / lines; tot += d
                        if (d >= 0.05 || d <= -0.05) line = line sprintf(" %s %.2f", c, d)
                    }
                    if (tot < 0.05 && tot > -0.05) continue
                    printf "%-44s %7.2f %s\n", ro, tot, line
                    all += tot
                }
                printf "%-44s %7.2f\n", "all", all
            }' "$work/$phase.small" "$work/$phase.large"
    done
done
