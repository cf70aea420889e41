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
# CTest runs as many tests at once as there are cores (nproc counts those this
# process may use), at most 8: the suites stream in real time, and more at once
# only queue on the one Wine server. The tests that must not share the machine
# hold a resource lock or run alone (tests/*/CMakeLists.txt).
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
for arch in mingw64 mingw32 clang64 clang32; do
    echo "=== $arch: configure and build"
    cmake --preset "$arch"
    cmake --build --preset "$arch" -j "$(nproc)"
    stage "$arch: tests" ctest --preset "$arch" -j "$jobs"
done
stage "recorder: FFmpeg's dshow input records from the filter under Wine" sh tests/recorder/run.sh build/mingw64
stage "installer: build it, install, check and uninstall under Wine" sh ./installer.sh --test
stage "release: two clones byte for byte, PDBs, signed installer under Wine" sh tests/release/run.sh
stage "second compiler and static analysis" sh cmake/analyze.sh
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
