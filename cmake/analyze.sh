#!/bin/sh
# Second compiler and static analysis of the project's own code:
#   1. a full build with clang for the MinGW-w64 target, warnings as errors;
#   2. clang-tidy (see .clang-tidy) on every project source of that build;
#   3. cppcheck on the same sources.
# Exits non-zero on any finding.
set -eu
cd "$(dirname "$0")/.."
build=build/clang-mingw64
cmake -S . -B "$build" --toolchain cmake/clang-mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
echo "=== clang build"
# libstdc++'s archive draws harmless "duplicate section" notes from clang's objects.
if ! cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1; then
    grep -v "duplicate section" "$build/build.log" | grep -E "error|warning" | head -50
    echo "clang build failed"
    exit 1
fi

sources=$(git ls-files 'filter/*.cpp' 'Include/*.cpp' 'clock/*.cpp' 'log/*.cpp' 'util/*.cpp' 'platform/*.cpp' 'tools/*.cpp')

echo "=== clang-tidy"
fail=0
for f in $sources; do
    clang-tidy -p "$build" --quiet "$f" 2>/dev/null || fail=1
done
[ $fail -eq 0 ] || { echo "clang-tidy reported findings"; exit 1; }

echo "=== cppcheck"
cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ \
         --enable=warning,performance,portability \
         -D_WIN32 -DWIN32 -D__MINGW32__ \
         --library=windows --suppress=missingIncludeSystem \
         -I platform -I log -I clock -I Include -I filter -I util \
         $sources
echo "static analysis clean"
