#!/bin/sh
# Writes a probe report from a short real run and opens it in headless
# Chromium: the page must render with both plots and log no console message.
#   report_in_chromium.sh PROBE.exe FILTER.dll OUTDIR
# Runs under the Wine fixture (WINEPREFIX set by the test).
set -u
probe=$1 dll=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
wine_sh="$here/../../cmake/wine.sh"
rm -rf "$out"
mkdir -p "$out/profile" "$out/home"
fail() { echo "FAIL: $*" >&2; exit 1; }

sh "$wine_sh" run "$probe" --seconds 3 --quiet --dll "$dll" --report "$out/report.html" >"$out/probe.txt" 2>&1
rc=$?
cat "$out/probe.txt"
[ $rc -eq 0 ] || fail "the probe ended with $rc"
[ -s "$out/report.html" ] || fail "no report written"

# Self-contained: nothing to fetch, no script.
if grep -Eiq '<script|<link|<img|src=|href=|@import|url\(' "$out/report.html"; then
    fail "the report refers to something outside itself or carries a script"
fi

chrome() {
    HOME="$out/home" timeout 90 chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars \
        --user-data-dir="$out/profile" --enable-logging=stderr --v=0 "$@"
}
chrome --dump-dom "file://$out/report.html" >"$out/dom.html" 2>"$out/chromium-dom.log" || fail "chromium --dump-dom failed"
chrome --window-size=1000,1400 --screenshot="$out/report.png" "file://$out/report.html" \
    >"$out/chromium-shot.log" 2>&1 || fail "chromium --screenshot failed"
[ -s "$out/report.png" ] || fail "no screenshot"

# The page as Chromium parsed it holds both plots with their marks.
grep -q 'id="lateness-over-time"' "$out/dom.html" || fail "no lateness-over-time plot in the DOM"
grep -q 'id="lateness-histogram"' "$out/dom.html" || fail "no histogram plot in the DOM"
grep -q '<polyline class="mean"' "$out/dom.html" || fail "the time plot has no line"
grep -q '<rect class="bar"' "$out/dom.html" || fail "the histogram has no bars"
grep -q 'result</th><td class="ok">OK' "$out/dom.html" || fail "the summary does not show the result"

# No console message of any level (errors, warnings, failed loads).
if grep -h ':CONSOLE' "$out/chromium-dom.log" "$out/chromium-shot.log"; then
    fail "the page logged to the console"
fi

# Drawn, not just present: the line's blue and the bars' red are on the screenshot.
colours=$(/usr/bin/convert "$out/report.png" -format %c histogram:info:-)
line=$(printf '%s\n' "$colours" | grep -i '#1F77B4' | awk '{print $1+0}')
bars=$(printf '%s\n' "$colours" | grep -i '#D62728' | awk '{print $1+0}')
echo "screenshot: ${line:-0} pixels of the lateness line, ${bars:-0} of the histogram bars"
[ "${line:-0}" -gt 200 ] || fail "the lateness line is not on the screenshot"
[ "${bars:-0}" -gt 2000 ] || fail "the histogram bars are not on the screenshot"
echo "report renders in Chromium: $out/report.png"
