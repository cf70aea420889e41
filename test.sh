#!/bin/sh
# Installs what is missing, builds everything for 64-bit and 32-bit Windows and
# runs every test of both under Wine; then builds and tests the installer,
# builds with clang and runs the static analysers.
set -eu
cd "$(dirname "$0")"
sh cmake/deps.sh
status=0
for arch in mingw64 mingw32; do
    echo "=== $arch: configure and build"
    cmake --preset "$arch"
    cmake --build --preset "$arch" -j "$(nproc)"
    echo "=== $arch: tests"
    ctest --preset "$arch" || status=1
done
echo "=== installer: build it, install, check and uninstall under Wine"
sh ./installer.sh --test || status=1
echo "=== second compiler and static analysis"
sh cmake/analyze.sh || status=1
exit $status
