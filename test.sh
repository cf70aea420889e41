#!/bin/sh
# Installs what is missing, builds everything for 64-bit and 32-bit Windows with
# GCC and with clang (the shipped build) and runs every test of all four under
# Wine; then builds and tests the installer, tests the release (reproducible,
# symbols, signed) and runs the static analysers.
set -eu
cd "$(dirname "$0")"
sh cmake/deps.sh
passed=0
failed=0
stage() {  # stage NAME COMMAND...: runs one stage and counts it
    name=$1
    shift
    echo "=== $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "=== $name FAILED"
    fi
}
for arch in mingw64 mingw32 clang64 clang32; do
    echo "=== $arch: configure and build"
    cmake --preset "$arch"
    cmake --build --preset "$arch" -j "$(nproc)"
    stage "$arch: tests" ctest --preset "$arch"
done
stage "installer: build it, install, check and uninstall under Wine" sh ./installer.sh --test
stage "release: two clones byte for byte, PDBs, signed installer under Wine" sh tests/release/run.sh
stage "second compiler and static analysis" sh cmake/analyze.sh
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
