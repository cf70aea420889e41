#!/bin/sh
# Builds the 64-bit and the 32-bit filter and tools and packs them into one
# Windows installer: build/installer/RVSilenceFilterSetup-<version>.exe.
#   ./installer.sh          build the installer
#   ./installer.sh --test   build it, then test it under Wine in a fresh private
#                           prefix (build/installer/wineprefix)
set -eu
cd "$(dirname "$0")"
run_tests=0
case "${1:-}" in
"") ;;
--test) run_tests=1 ;;
-h | --help)
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
*)
    echo "usage: ./installer.sh [--test]" >&2
    exit 2
    ;;
esac

sh cmake/deps.sh
root=$PWD
out=$root/build/installer
mkdir -p "$out"
for arch in mingw64 mingw32; do
    echo "=== $arch: configure and build"
    log=$out/configure-$arch.log
    cmake --preset "$arch" >"$log" 2>&1 || { cat "$log"; exit 1; }
    cmake --build --preset "$arch" -j "$(nproc)" \
        --target RVSilenceSourceFilter RVSilenceProbe RVLogCollector >"$out/build-$arch.log" 2>&1 ||
        { cat "$out/build-$arch.log"; exit 1; }
done

# The version comes from the project() call, through each build's configure step.
if ! cmp -s build/mingw64/rv_version.nsh build/mingw32/rv_version.nsh; then
    echo "error: build/mingw64 and build/mingw32 were configured with different versions" >&2
    exit 1
fi
version=$(sed -n 's/^!define RV_VERSION "\(.*\)"$/\1/p' build/mingw64/rv_version.nsh)

# What goes into the installer, without the debug information of the
# RelWithDebInfo builds.
stage=$out/stage
rm -rf "$stage"
mkdir -p "$stage/x64" "$stage/x86" "$stage/include"
for pair in mingw64:x64:x86_64 mingw32:x86:i686; do
    arch=${pair%%:*}
    rest=${pair#*:}
    dir=${rest%%:*}
    triple=${rest#*:}-w64-mingw32
    for f in filter/RVSilenceSourceFilter.dll tools/probe/RVSilenceProbe.exe \
        tools/logcollector/RVLogCollector.exe; do
        "$triple-strip" --strip-debug -o "$stage/$dir/${f##*/}" "build/$arch/$f"
    done
done
cp Include/RuvoFilterInterface.h "$stage/include/"
sed 's/$/\r/' tools/installer/README.txt >"$stage/README.txt"
cp build/mingw64/rv_version.nsh "$stage/"

echo "=== installer"
setup=$out/RVSilenceFilterSetup-$version.exe
rm -f "$setup"
makensis -V2 -DSTAGE="$stage" -DOUTDIR="$out" tools/installer/RVSilenceFilter.nsi
echo "installer: $setup"

if [ "$run_tests" -eq 1 ]; then
    echo "=== installer tests"
    exec sh tests/install/run.sh "$setup" "$version" "$stage"
fi
