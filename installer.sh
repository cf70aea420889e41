#!/bin/sh
# Builds the shipped 64-bit and 32-bit filter and tools and packs them into one
# Windows installer: build/installer/RVSilenceFilterSetup-<version>.exe, with the
# rest of a release beside it (./release.sh, which also signs when given a
# certificate).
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
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
*)
    echo "usage: ./installer.sh [--test]" >&2
    exit 2
    ;;
esac

out=build/installer
sh ./release.sh --out "$out"
version=$(sed -n 's/^!define RV_VERSION "\(.*\)"$/\1/p' build/release/x64/rv_version.nsh)
setup=$PWD/$out/RVSilenceFilterSetup-$version.exe
echo "installer: $setup"

if [ "$run_tests" -eq 1 ]; then
    echo "=== installer tests"
    exec sh tests/install/run.sh "$setup" "$version" "$PWD/build/release/stage"
fi
