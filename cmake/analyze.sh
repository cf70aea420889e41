#!/bin/sh
# Second compiler and static analysis of the project's own code, in any copy of
# the tree (a git clone or an unpacked source archive):
#   1. the clang build for the MinGW-w64 target (the shipped clang64 build,
#      reused where ./test.sh has just made it), warnings as errors;
#   2. clang-tidy (.clang-tidy, and tests/.clang-tidy for the tests) on every
#      project source of that build, as its compile database lists them, in
#      parallel; GoogleTest's own sources are not the project's;
#   3. cppcheck on the same sources (cmake/cppcheck-suppressions.txt);
#   4. the format check (cmake/format.sh --check).
# Exits non-zero on any finding.
set -eu
cd "$(dirname "$0")/.."
root=$PWD
build=build/clang64
jobs=$(nproc)
# Configures the clang build and lists the project's sources in its database.
units=$(RV_ANALYSIS_BUILD=$build sh cmake/sources.sh units)
echo "=== clang build: $(printf '%s\n' "$units" | wc -l) translation units"
# libstdc++'s archive draws harmless "duplicate section" notes from clang's objects.
if ! cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1; then
    grep -v "duplicate section" "$build/build.log" | grep -E "error|warning" | head -50
    echo "clang build failed"
    exit 1
fi

echo "=== clang-tidy"
# Each file's findings are printed together, whatever finishes first.
if ! printf '%s\n' "$units" | xargs -d '\n' -P "$jobs" -n 1 sh -c '
        out=$(clang-tidy -p "$1" --quiet "$2" 2>&1) && exit 0
        printf "%s\n" "$out" | grep -v "warnings\{0,1\} generated\.$"
        exit 1' sh "$build"; then
    echo "clang-tidy reported findings"
    exit 1
fi

echo "=== cppcheck"
# The project's include folders, as the build passes them.
includes=$(grep -o " -I$root/[^ \"]*" "$build/compile_commands.json" | sed 's/^ //' | sort -u)
printf '%s\n' "$units" >"$build/cppcheck-files.txt"
# shellcheck disable=SC2086 # one word per include folder
cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ -j "$jobs" \
         --enable=warning,performance,portability \
         -D_WIN32 -DWIN32 -D__MINGW32__ \
         --library=windows --library=googletest --suppressions-list=cmake/cppcheck-suppressions.txt \
         $includes --file-list="$build/cppcheck-files.txt"

echo "=== format"
RV_ANALYSIS_BUILD=$build sh cmake/format.sh --check
echo "static analysis clean"
