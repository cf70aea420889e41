#!/bin/sh
# --seconds 0 runs until Ctrl+C: the probe, started as a user starts it, gets
# SIGINT (Wine turns it into CTRL_C_EVENT), stops the graph, completes its
# files and prints the report.
#   ctrl_c.sh PROBE.exe FILTER.dll OUTDIR
set -u
probe=$1 dll=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }

wine "$probe" --seconds 0 --quiet --dll "$dll" --wav "$out/run.wav" --csv "$out/run.csv" \
    </dev/null >"$out/probe.txt" 2>&1 &
launcher=$!
# 64-bit Wine starts the Windows process detached from its start.exe launcher,
# 32-bit Wine runs it in the launcher's own process: find it by its command
# line (not start.exe's), which names this test's own output directory.
pid=""
i=0
while [ $i -lt 100 ] && [ -z "$pid" ]; do
    sleep 0.1
    for p in /proc/[0-9]*; do
        if tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -v '^start\.exe' | grep -q "RVSilenceProbe.exe .*$out/run.wav"; then
            pid=${p#/proc/}
            break
        fi
    done
    i=$((i + 1))
done
[ -n "$pid" ] || { kill "$launcher"; fail "the probe's process did not appear"; }
# Let it stream for 2 s (the format line comes before the run).
sleep 2.5
kill -INT "$pid"
i=0
while kill -0 "$launcher" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if kill -0 "$launcher" 2>/dev/null; then
    kill -9 "$pid" 2>/dev/null
    fail "the probe did not end within 10 s of Ctrl+C"
fi
wait "$launcher"
rc=$?
cat "$out/probe.txt"
[ $rc -eq 0 ] || fail "exit code $rc after Ctrl+C"
grep -q 'stopped by Ctrl+C' "$out/probe.txt" || fail "the report does not say it was stopped"
grep -q '^result     : OK' "$out/probe.txt" || fail "no clean result"
samples=$(sed -n 's/^samples    : \([0-9]*\) received.*/\1/p' "$out/probe.txt")
[ "${samples:-0}" -ge 100 ] || fail "only ${samples:-0} samples in about 2 s"
# The WAV header was completed with the length that arrived, the CSV has every row.
bytes=$(sed -n 's/^samples    : [0-9]* received, \([0-9]*\) bytes.*/\1/p' "$out/probe.txt")
size=$(stat -c %s "$out/run.wav")
[ "$size" -eq $((bytes + 80)) ] || fail "run.wav is $size bytes for $bytes bytes of audio"
datalen=$(od -An -t u4 -j 76 -N 4 "$out/run.wav" | tr -d ' ')
[ "$datalen" -eq "$bytes" ] || fail "the WAV data chunk says $datalen bytes, $bytes arrived"
rows=$(($(wc -l <"$out/run.csv") - 1))
[ "$rows" -eq "$samples" ] || fail "run.csv has $rows rows for $samples samples"
echo "Ctrl+C: $samples samples, WAV and CSV complete"
