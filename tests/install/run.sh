#!/bin/sh
# Installer tests under Wine, in a private prefix made anew for every run
# (build/installer/wineprefix): silent install, both registry views, both
# installed probes, version resources, silent uninstall, installing twice,
# moving an earlier install, registration failures reported, a DLL in use.
#   tests/install/run.sh SETUP.exe VERSION STAGE    (./installer.sh --test does this)
# STAGE is the folder the installer was made from; the failure cases build
# variants of it. With RV_SIGNED_BY=CERT.pem (a signed release) the installed
# binaries and the uninstaller must carry a valid signature by that certificate.
# Prints "N passed, M failed"; exit code 1 on any failure.
set -u
cd "$(dirname "$0")/../.."
if [ $# -ne 3 ]; then
    echo "usage: tests/install/run.sh SETUP.exe VERSION STAGE" >&2
    exit 2
fi
setup=$1
version=$2
stage=$3
root=$PWD
work=$root/build/installer/test
export WINEPREFIX="$root/build/installer/wineprefix"
export WINEDEBUG=-all
export RV_WINE_LOGDIR="$work/winelogs"
began=$(date +%s)
mkdir -p "$root/build/installer"

fatal() {
    echo "error: $*" >&2
    exit 1
}

# The checker, once per bitness, with the toolchains of the two presets.
for pair in mingw64:x86_64 mingw32:i686; do
    arch=${pair%%:*}
    bdir=$root/build/installer/check-$arch
    cmake -S tests/install -B "$bdir" --toolchain "$root/cmake/mingw-w64-${pair#*:}.cmake" \
        -DCMAKE_BUILD_TYPE=Release >"$root/build/installer/check-$arch.log" 2>&1 &&
        cmake --build "$bdir" -j "$(nproc)" >>"$root/build/installer/check-$arch.log" 2>&1 ||
        { cat "$root/build/installer/check-$arch.log"; fatal "building RVInstallCheck ($arch) failed"; }
done
check64=$root/build/installer/check-mingw64/RVInstallCheck.exe
check32=$root/build/installer/check-mingw32/RVInstallCheck.exe

# Installers whose 32-bit DLL cannot be registered: a damaged file, and a DLL of
# the wrong bitness (which regsvr32 hands to its 64-bit sibling, exit code 0).
rm -rf "$work"
mkdir -p "$work"
variant() {
    mkdir -p "$work/$1"
    cp -r "$stage" "$work/$1/stage"
    cp "$2" "$work/$1/stage/x86/RVSilenceSourceFilter.dll"
    makensis -V1 -DSTAGE="$work/$1/stage" -DOUTDIR="$work/$1" tools/installer/RVSilenceFilter.nsi >"$work/$1.log" 2>&1 ||
        { cat "$work/$1.log" >&2; fatal "makensis ($1) failed"; }
    echo "$work/$1/RVSilenceFilterSetup-$version.exe"
}
printf 'MZ but no DLL\r\n' >"$work/damaged.dll"
setup_damaged=$(variant damaged "$work/damaged.dll") || exit 1
setup_wrongbits=$(variant wrongbits "$stage/x64/RVSilenceSourceFilter.dll") || exit 1

# A fresh prefix: nothing of an earlier run may hide a leftover or fake a success.
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
sh cmake/wine.sh start >/dev/null || fatal "cannot start Wine in $WINEPREFIX"
trap 'sh cmake/wine.sh stop >/dev/null' EXIT
# Programs started through cmd /c need paths without spaces (for _?= and /D=).
tmp_win='C:\rvtest'
tmp_unix=$WINEPREFIX/drive_c/rvtest
mkdir -p "$tmp_unix"

default_dir='C:\Program Files\RV Silence Filter'
earlier_dir='C:\RV Earlier'
moved_dir='C:\RV Moved'
dll='RVSilenceSourceFilter.dll'

wine_run() {
    sh cmake/wine.sh run "$@"
}

unix_path() {
    printf '%s\n' "$1" | sed -e 's|^C:\\|'"$WINEPREFIX"'/drive_c/|' -e 's|\\|/|g'
}

. "$root/tests/support/check.sh"

# expect_rc WANT COMMAND...
expect_rc() {
    want=$1
    shift
    out=$("$@" 2>&1)
    rc=$?
    [ "$rc" -eq "$want" ] && return 0
    printf '%s\n' "$out"
    echo "exit code $rc, expected $want"
    return 1
}

# install SETUP [DIR]: the silent installer, into DIR (/D=) when given.
install() {
    cp "$1" "$tmp_unix/setup.exe"
    if [ $# -eq 2 ]; then
        wine_run cmd /c "$tmp_win\\setup.exe /S /D=$2"
    else
        wine_run "$tmp_win\\setup.exe" /S
    fi
}

# install_without_capture SETUP: the silent installer, the audio input listing left out.
install_without_capture() {
    cp "$1" "$tmp_unix/setup.exe"
    wine_run "$tmp_win\\setup.exe" /S /NOCAPTURE
}

# listed_as_input yes|no: whether both registry views list the filter as an
# audio input, and whether a recording program of each bitness finds it there
# through the system device enumerator, binds it and finds its capture pin.
listed_as_input() {
    key='HKCR\CLSID\{33D9A762-90C8-11D0-BD43-00A0C911CE86}\Instance\{4F1C8A2B-7D3E-4B9A-A1C6-2E5D9B0F7C34}'
    ok=0
    for view in 64 32; do
        if wine_run reg query "$key" /reg:$view >/dev/null 2>&1; then
            [ "$1" = yes ] || { echo "the $view-bit view lists it"; ok=1; }
        else
            [ "$1" = no ] || { echo "the $view-bit view does not list it"; ok=1; }
        fi
    done
    what=audio-input
    [ "$1" = yes ] || what=no-audio-input
    wine_run "$check64" $what || ok=1
    wine_run "$check32" $what || ok=1
    return $ok
}

# uninstall DIR: the installed uninstaller, silent, waited for. (Started
# directly it copies itself away and returns at once; this is what it then
# runs: the copy, told the install folder with _?=.)
uninstall() {
    u=$(unix_path "$1")
    [ -f "$u/Uninstall.exe" ] || { echo "no $1\\Uninstall.exe"; return 1; }
    cp "$u/Uninstall.exe" "$tmp_unix/Uninstall.exe"
    wine_run cmd /c "$tmp_win\\Uninstall.exe /S _?=$1"
    rc=$?
    rm -f "$tmp_unix/Uninstall.exe"
    return $rc
}

installed_files() {
    u=$(unix_path "$1")
    missing=0
    for f in x64/$dll x64/RVSilenceProbe.exe x64/RVLogCollector.exe \
        x86/$dll x86/RVSilenceProbe.exe x86/RVLogCollector.exe \
        include/RuvoFilterInterface.h README.txt Uninstall.exe; do
        [ -f "$u/$f" ] || { echo "missing: $1\\$f"; missing=1; }
    done
    return $missing
}

# registered_at DIR: both views list the filter from DIR, Add/Remove Programs lists DIR.
registered_at() {
    ok=0
    wine_run "$check64" registered "$1\\x64\\$dll" || ok=1
    wine_run "$check32" registered "$1\\x86\\$dll" || ok=1
    wine_run "$check64" uninstall-entry "$1" "$version" || ok=1
    return $ok
}

# nothing_left DIR...: no file in any DIR, no registration in either view, no
# Add/Remove Programs entry.
nothing_left() {
    ok=0
    for d in "$@"; do
        u=$(unix_path "$d")
        if [ -e "$u" ]; then
            echo "left behind:"
            find "$u"
            ok=1
        fi
    done
    wine_run "$check64" unregistered || ok=1
    wine_run "$check32" unregistered || ok=1
    wine_run "$check64" no-uninstall-entry || ok=1
    return $ok
}

# probe_streams BITS: the installed probe streams from the registered filter.
probe_streams() {
    out=$(wine_run "$default_dir\\$1\\RVSilenceProbe.exe" --seconds 1 --quiet 2>&1)
    rc=$?
    out=$(printf '%s\n' "$out" | tr -d '\r')
    printf '%s\n' "$out"
    [ "$rc" -eq 0 ] || { echo "exit code $rc"; return 1; }
    printf '%s\n' "$out" | grep -q '^filter     : registered CLSID' || { echo "not the registered filter"; return 1; }
    printf '%s\n' "$out" | grep -q '^result     : OK$'
}

versions() {
    wine_run "$1" version "$version" "$default_dir\\$2\\$dll" "$default_dir\\$2\\RVSilenceProbe.exe" \
        "$default_dir\\$2\\RVLogCollector.exe"
}

twice() {
    expect_rc 0 install "$setup" && expect_rc 0 install "$setup" && registered_at "$default_dir" &&
        installed_files "$default_dir"
}

# An install elsewhere: installing again without /D= stays in its folder, with
# /D= it moves (and the earlier folder goes).
moved() {
    expect_rc 0 install "$setup" "$earlier_dir" && registered_at "$earlier_dir" &&
        expect_rc 0 install "$setup" && registered_at "$earlier_dir" && installed_files "$earlier_dir" &&
        expect_rc 0 install "$setup" "$moved_dir" && registered_at "$moved_dir" &&
        installed_files "$moved_dir" || return 1
    u=$(unix_path "$earlier_dir")
    [ ! -e "$u" ] || { echo "the earlier folder is still there:"; find "$u"; return 1; }
}

# in_use: while a host holds the installed 32-bit DLL, installing again stops
# before it removes anything; once the host lets go, it goes through.
in_use() {
    ready=$tmp_unix/held
    rm -f "$ready"
    wine_run "$check32" hold "$default_dir\\x86\\$dll" "$tmp_win\\held" 60 &
    holder=$!
    i=0
    while [ ! -e "$ready" ] && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    [ -e "$ready" ] || { echo "the holder did not load the DLL"; kill "$holder"; return 1; }
    ok=0
    expect_rc 32 install "$setup" || ok=1
    registered_at "$default_dir" && installed_files "$default_dir" || ok=1
    rm -f "$ready"
    wait "$holder" || { echo "the holder failed"; ok=1; }
    [ $ok -eq 0 ] || return 1
    expect_rc 0 install "$setup" && registered_at "$default_dir"
}

# The form Add/Remove Programs uses (QuietUninstallString): returns at once,
# the uninstaller's copy finishes on its own.
uninstall_as_listed() {
    expect_rc 0 wine_run "$default_dir\\Uninstall.exe" /S || return 1
    u=$(unix_path "$default_dir")
    i=0
    while [ -e "$u" ] && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    nothing_left "$default_dir"
}

echo "--- silent install"
check "silent install exits 0" expect_rc 0 install "$setup"
check "installed files" installed_files "$default_dir"
check "64-bit registry view lists the filter" wine_run "$check64" registered "$default_dir\\x64\\$dll"
check "32-bit registry view lists the filter" wine_run "$check32" registered "$default_dir\\x86\\$dll"
check "Add/Remove Programs entry" wine_run "$check64" uninstall-entry "$default_dir" "$version"
check "installed 64-bit probe streams" probe_streams x64
check "installed 32-bit probe streams" probe_streams x86
check "64-bit binaries carry version $version" versions "$check64" x64
check "32-bit binaries carry version $version" versions "$check32" x86
check "listed as an audio input by default" listed_as_input yes

# signed DIR: every installed binary and the uninstaller verify against RV_SIGNED_BY.
signed() {
    u=$(unix_path "$1")
    ok=0
    for f in x64/$dll x64/RVSilenceProbe.exe x64/RVLogCollector.exe \
        x86/$dll x86/RVSilenceProbe.exe x86/RVLogCollector.exe Uninstall.exe; do
        osslsigncode verify -CAfile "$RV_SIGNED_BY" -in "$u/$f" >"$work/verify.log" 2>&1 ||
            { cat "$work/verify.log"; echo "not validly signed: $1\\$f"; ok=1; }
    done
    return $ok
}
if [ -n "${RV_SIGNED_BY:-}" ]; then
    check "installed binaries and uninstaller are signed" signed "$default_dir"
fi

echo "--- silent uninstall"
check "silent uninstall exits 0" expect_rc 0 uninstall "$default_dir"
check "no installed file left" nothing_left "$default_dir"
check "no audio input left" listed_as_input no

echo "--- install without the audio input listing"
check "silent install with /NOCAPTURE exits 0" expect_rc 0 install_without_capture "$setup"
check "/NOCAPTURE: registered" registered_at "$default_dir"
check "/NOCAPTURE: not listed as an audio input" listed_as_input no
check "/NOCAPTURE: uninstall exits 0" expect_rc 0 uninstall "$default_dir"
check "/NOCAPTURE: nothing left" nothing_left "$default_dir"

echo "--- install twice, uninstall once"
check "second install over the first" twice
check "one uninstall exits 0" expect_rc 0 uninstall "$default_dir"
check "nothing left after installing twice" nothing_left "$default_dir"

echo "--- earlier install in another folder"
check "reinstall stays in the earlier folder, /D= moves it" moved
check "uninstall after the move" expect_rc 0 uninstall "$moved_dir"
check "nothing left in any folder" nothing_left "$default_dir" "$earlier_dir" "$moved_dir"

echo "--- registration failures"
check "damaged 32-bit DLL: silent install exits 3" expect_rc 3 install "$setup_damaged"
check "damaged 32-bit DLL: files stay for the uninstaller" installed_files "$default_dir"
check "damaged 32-bit DLL: uninstall exits 0" expect_rc 0 uninstall "$default_dir"
check "damaged 32-bit DLL: nothing left" nothing_left "$default_dir"
check "64-bit DLL in the 32-bit place: silent install exits 3" expect_rc 3 install "$setup_wrongbits"
check "64-bit DLL in the 32-bit place: uninstall exits 0" expect_rc 0 uninstall "$default_dir"
check "64-bit DLL in the 32-bit place: nothing left" nothing_left "$default_dir"

echo "--- a file in use"
check "install again" expect_rc 0 install "$setup"
check "DLL in use: exits 32, the install stays whole, then succeeds" in_use

echo "--- uninstall as Add/Remove Programs runs it"
check "Uninstall.exe /S finishes on its own, nothing left" uninstall_as_listed

echo "installer tests took $(($(date +%s) - began)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
