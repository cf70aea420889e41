#!/bin/sh
# Makes a release of the shipped build (clang and lld, 64- and 32-bit) in one
# folder, reproducibly: the same commit gives the same bytes from any checkout
# at any time (unsigned; a signature adds its own signing time).
#   ./release.sh [--out DIR]     DIR defaults to build/release/<version>
# Makes there:
#   RVSilenceFilterSetup-<version>.exe   the installer
#   RVSilenceFilter-<version>.zip        x64\ and x86\ binaries, include\, README.txt
#   RVSilenceFilter-<version>-symbols.zip the PDB of every binary, x64\ and x86\
#   SHA256SUMS                           over the three
# Signs the DLLs, the tools, the uninstaller and the installer when given a
# certificate through the environment (see cmake/sign.sh): RV_SIGN_PKCS12, or
# RV_SIGN_CERT and RV_SIGN_KEY; RV_SIGN_PASS_FILE or RV_SIGN_PASS; optional
# RV_SIGN_TIMESTAMP_URL. Without one the release is unsigned and says so.
# The time stamp of everything is SOURCE_DATE_EPOCH, by default the commit time.
set -eu
cd "$(dirname "$0")"
root=$PWD
out=""
while [ $# -gt 0 ]; do
    case $1 in
    --out)
        [ $# -ge 2 ] || { echo "release.sh: --out needs a folder" >&2; exit 2; }
        out=$2
        shift 2
        ;;
    -h | --help)
        sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "usage: ./release.sh [--out DIR]" >&2
        exit 2
        ;;
    esac
done

sh cmake/deps.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
        { echo "release.sh: not a git checkout: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
# zip stores local times; the file order and modes are fixed below.
export TZ=UTC
umask 022

signing=0
if [ -n "${RV_SIGN_PKCS12:-}${RV_SIGN_CERT:-}${RV_SIGN_KEY:-}" ]; then
    signing=1
fi

work=$root/build/release
mkdir -p "$work"
for pair in x64:x86_64 x86:i686; do
    arch=${pair%%:*}
    bdir=$work/$arch
    echo "=== $arch: configure and build"
    log=$work/build-$arch.log
    # From scratch: a release never reuses objects of an earlier build.
    rm -rf "$bdir"
    { cmake -S . -B "$bdir" --toolchain "$root/cmake/clang-mingw-w64-${pair#*:}.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRV_BUILD_TESTS=OFF -DRV_BUILD_BENCH=OFF &&
        cmake --build "$bdir" -j "$(nproc)" --target RVSilenceSourceFilter RVSilenceProbe RVLogCollector; } \
        >"$log" 2>&1 || { cat "$log"; exit 1; }
done
if ! cmp -s "$work/x64/rv_version.nsh" "$work/x86/rv_version.nsh"; then
    echo "error: the two builds were configured with different versions" >&2
    exit 1
fi
version=$(sed -n 's/^!define RV_VERSION "\(.*\)"$/\1/p' "$work/x64/rv_version.nsh")
[ -n "$out" ] || out=$work/$version
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The shipped files without the DWARF that libstdc++'s objects bring along; the
# CodeView record (the PDB's name, GUID and age) stays.
stage=$work/stage
symbols=$work/symbols
rm -rf "$stage" "$symbols"
mkdir -p "$stage/x64" "$stage/x86" "$stage/include" "$symbols/x64" "$symbols/x86"
for arch in x64 x86; do
    for f in filter/RVSilenceSourceFilter.dll tools/probe/RVSilenceProbe.exe \
        tools/logcollector/RVLogCollector.exe; do
        name=${f##*/}
        llvm-strip --strip-debug -o "$stage/$arch/$name" "$work/$arch/$f"
        sh cmake/pe.sh checksum "$stage/$arch/$name"
        cp "$work/$arch/${f%.*}.pdb" "$symbols/$arch/"
    done
done
cp Include/RuvoFilterInterface.h "$stage/include/"
sed 's/$/\r/' tools/installer/README.txt >"$stage/README.txt"

if [ "$signing" -eq 1 ]; then
    echo "=== signing the binaries"
    sh cmake/sign.sh "$stage"/x64/* "$stage"/x86/*
else
    echo "=== no certificate given (RV_SIGN_PKCS12, or RV_SIGN_CERT and RV_SIGN_KEY): the release is UNSIGNED"
fi
# Every file dated by the commit: the installer and the zips store these dates.
find "$stage" "$symbols" -type f -exec chmod 644 {} + -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
cp "$work/x64/rv_version.nsh" "$stage/"

echo "=== installer"
setup=$out/RVSilenceFilterSetup-$version.exe
rm -f "$setup"
set -- -V2 -DSTAGE="$stage" -DOUTDIR="$out" -DPE="$root/cmake/pe.sh" -DEPOCH="$SOURCE_DATE_EPOCH"
[ "$signing" -eq 0 ] || set -- "$@" -DSIGN="$root/cmake/sign.sh"
makensis "$@" tools/installer/RVSilenceFilter.nsi
rm -f "$out/exehead.tmp"
[ "$signing" -eq 0 ] || sh cmake/sign.sh "$setup"

# zip FILE DIR TOP: DIR's files under TOP/ in FILE, in a fixed order, without
# the owner and extra time fields.
zip_tree() {
    rm -f "$1"
    tmp=$work/zip.tmp
    rm -rf "$tmp"
    mkdir -p "$tmp"
    cp -pr "$2" "$tmp/$3"
    rm -f "$tmp/$3/rv_version.nsh"
    find "$tmp/$3" -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
    (cd "$tmp" && find "$3" -type f | LC_ALL=C sort | zip -q -X -D "$1" -@)
    rm -rf "$tmp"
}
echo "=== archives"
zip_tree "$out/RVSilenceFilter-$version.zip" "$stage" "RVSilenceFilter-$version"
# The same top folder: both unzipped into one place put each PDB beside its binary.
zip_tree "$out/RVSilenceFilter-$version-symbols.zip" "$symbols" "RVSilenceFilter-$version"
(cd "$out" && sha256sum "RVSilenceFilterSetup-$version.exe" "RVSilenceFilter-$version.zip" \
    "RVSilenceFilter-$version-symbols.zip" >SHA256SUMS)
[ "$signing" -eq 1 ] && state=signed || state=UNSIGNED
echo "release $version ($state, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH): $out"
cat "$out/SHA256SUMS"
