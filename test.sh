#!/bin/sh
# Installs what is missing, builds everything and runs every test under Wine.
set -eu
cd "$(dirname "$0")"
sh cmake/deps.sh
cmake --preset mingw64
cmake --build --preset mingw64 -j "$(nproc)"
ctest --preset mingw64
