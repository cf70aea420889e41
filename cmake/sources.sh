#!/bin/sh
# Lists the project's own C++ files, one path per line relative to the tree's
# root, from the compile database of the analysis build (the shipped clang64
# build, which cmake/analyze.sh reuses), so that it works in any copy of the
# tree, git clone or not.
#   cmake/sources.sh units     the translation units the build compiles
#   cmake/sources.sh all       those and the headers in their top-level folders
# Third-party code (GoogleTest) lies outside the tree or inside the build tree
# and is never listed.
set -eu
cd "$(dirname "$0")/.."
root=$PWD
build=${RV_ANALYSIS_BUILD:-build/clang64}
case ${1:-} in
units | all) ;;
*)
    echo "usage: cmake/sources.sh units|all" >&2
    exit 2
    ;;
esac
# Configured afresh, so that the database lists every source the tree has now.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
elif [ "$build" = build/clang64 ]; then
    cmake --preset clang64 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
else
    cmake -S . -B "$build" --toolchain cmake/clang-mingw-w64-x86_64.cmake \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
case $build in
/*) buildabs=$build ;;
*) buildabs=$root/$build ;;
esac
# CMake writes one "file" member per line, with an absolute path.
units=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
        while IFS= read -r f; do
            case $f in
            "$buildabs"/* | "$root"/build/*) ;;
            "$root"/*) printf '%s\n' "${f#"$root"/}" ;;
            esac
        done | sort -u)
[ -n "$units" ] || { echo "sources.sh: no project sources in $build/compile_commands.json" >&2; exit 1; }
if [ "$1" = units ]; then
    printf '%s\n' "$units"
    exit 0
fi
{
    printf '%s\n' "$units"
    # Headers anywhere in the top-level folders that hold translation units.
    printf '%s\n' "$units" | sed -n 's|/.*||p' | sort -u | while IFS= read -r dir; do
        find "$dir" -name '*.h' -type f
    done
} | sort -u
