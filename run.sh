#!/bin/sh
# Installs what is missing, builds, registers the filter in the project's Wine
# prefix and streams it through a real filter graph (5 s unless told otherwise:
# ./run.sh --seconds 10, see ./run.sh --help).
set -eu
cd "$(dirname "$0")"
sh cmake/deps.sh
cmake --preset mingw64 >/dev/null
cmake --build --preset mingw64 -j "$(nproc)" >/dev/null
export WINEPREFIX="$PWD/build/mingw64/wineprefix"
export WINEDEBUG=-all
sh cmake/wine.sh start >/dev/null
trap 'sh cmake/wine.sh stop >/dev/null' EXIT
# --capture finds the filter as an audio input: list it as one.
install=
for a in "$@"; do [ "$a" = --capture ] && install=/i:capture; done
sh cmake/wine.sh run regsvr32 /s $install build/mingw64/filter/RVSilenceSourceFilter.dll
sh cmake/wine.sh exec build/mingw64/tools/probe/RVSilenceProbe.exe "$@"
