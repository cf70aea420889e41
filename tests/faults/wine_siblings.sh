#!/bin/sh
# wine.sh ends only the run it watches: two runs of one program side by side,
# the first made to outlive a short RV_RUN_TIMEOUT_S; the second, still running
# when the first is ended, must end by itself with its own result.
#   wine_siblings.sh WINE_SH EXE
set -u
wine_sh=$1
exe=$2
. "$(dirname "$0")/../support/check.sh"
# Its own prefix and server (WINEPREFIX from the test's environment), ended
# and removed afterwards.
sh "$wine_sh" start >/dev/null 2>&1 || { echo "cannot start Wine in $WINEPREFIX"; exit 1; }
finish() {
    sh "$wine_sh" stop >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
}
trap finish EXIT

# The sibling: scenarios that take a few seconds, started first. Killing a
# run mid-call can crash Wine's own server (wine.sh then reruns both on a new
# one, and the outcome says nothing of wine.sh): such a try is made again.
for try in 1 2 3; do
    sh "$wine_sh" run "$exe" stream clock >"${TMPDIR:-/tmp}/sibling.$$" 2>&1 &
    sibling=$!
    sleep 0.5
    RV_RUN_TIMEOUT_S=2 sh "$wine_sh" run "$exe" stream clock formats >"${TMPDIR:-/tmp}/hung.$$" 2>&1
    rc_hung=$?
    wait $sibling
    rc_sibling=$?
    grep -q "Wine's own server .* died" "${TMPDIR:-/tmp}/sibling.$$" "${TMPDIR:-/tmp}/hung.$$" || break
    echo "try $try: Wine's own server died under the ended run; trying again"
done

check "the run that outlived RV_RUN_TIMEOUT_S is ended as hung (124)" test "$rc_hung" -eq 124
check "the sibling of the same program ends by itself, passed" test "$rc_sibling" -eq 0
check "the sibling printed its summary" grep -q "fault points: .* 0 crashed, 0 hung, 0 leaked, 0 wrong" "${TMPDIR:-/tmp}/sibling.$$"
if [ $failed -ne 0 ]; then
    echo "--- the ended run:"; cat "${TMPDIR:-/tmp}/hung.$$"
    echo "--- the sibling:"; cat "${TMPDIR:-/tmp}/sibling.$$"
fi
rm -f "${TMPDIR:-/tmp}/sibling.$$" "${TMPDIR:-/tmp}/hung.$$"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
