# shellcheck shell=bash disable=SC2154 # root and work are the caller's
# Shell functions of the streaming benchmarks (stream-cpu, stream-scale, all), sourced by them.
# The caller sets root (the source tree), work (its folder under build/) and, before the Wine
# functions, WINEPREFIX.
bench_name=${0##*/}

# The mingw64 build every benchmark runs, brought up to date.
bench_build() {
    sh "$root/cmake/deps.sh"
    (cd "$root" && cmake --preset mingw64 >/dev/null && cmake --build --preset mingw64 -j "$(nproc)" >/dev/null)
}

# The prefix's own processes: those whose environment names this prefix; only its
# wineserver unless $1 is "all" (its services too).
prefix_pids() {
    local d
    for d in /proc/[0-9]*; do
        if tr '\0' '\n' <"$d/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
            { [ "${1:-}" = all ] || case "$(cat "$d/comm")" in wineserver*) true ;; *) false ;; esac; }; then
            echo "${d#/proc/}"
        fi
    done 2>/dev/null
}

now_us() { echo $(($(date +%s%N) / 1000)); }

# --- one cgroup v2 per run -----------------------------------------------------------------------
# cgroot: a v2 hierarchy this user can make groups in, or empty; cgdir: the run's group while one is up.
cgroot=""
for c in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [ -f "$c/cgroup.controllers" ] && mkdir "$c/rv-$bench_name-probe-$$" 2>/dev/null; then
        rmdir "$c/rv-$bench_name-probe-$$"
        cgroot=$c
        break
    fi
done
cgdir=""
# Where a process came from in the v2 hierarchy, so that it can be put back.
origin_of() { sed -n 's/^0:://p' "/proc/$1/cgroup" 2>/dev/null; }
self_origin=$(origin_of $$)

# cg_begin NAME PID...: makes the run's group and moves the given (persistent) processes in,
# remembering where each came from.
cg_begin() {
    local p
    cgdir="$cgroot/rv-$bench_name-$$-$1"
    shift
    mkdir "$cgdir"
    : >"$work/origins"
    for p in "$@"; do
        echo "$p $(origin_of "$p")" >>"$work/origins"
        echo "$p" >"$cgdir/cgroup.procs" 2>/dev/null || true
    done
}
# cg_exec CMD...: runs CMD inside the run's group from its first instruction.
cg_exec() { sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgdir" "$@"; }
cg_usage_us() { sed -n 's/^usage_usec //p' "$cgdir/cpu.stat"; }
# Puts every process left in the run's group back where it came from (a process started
# during the run: where this script runs) and removes the group.
cg_end() {
    local p o
    while read -r p; do
        o=$(grep -s "^$p " "$work/origins" | cut -d' ' -f2-)
        echo "$p" >"$cgroot${o:-$self_origin}/cgroup.procs" 2>/dev/null || true
    done < <(cat "$cgdir/cgroup.procs" 2>/dev/null)
    rmdir "$cgdir" 2>/dev/null || echo "$bench_name: could not remove $cgdir" >&2
    cgdir=""
}
