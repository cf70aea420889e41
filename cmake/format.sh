#!/bin/sh
# The project's one style (.clang-format, clang-format 14) over its own sources
# (cmake/sources.sh all; never third-party code):
#   cmake/format.sh --check   names every file whose format differs; fails if any
#   cmake/format.sh --apply   formats those files in place
set -eu
cd "$(dirname "$0")/.."
fmt=clang-format
command -v clang-format-14 >/dev/null 2>&1 && fmt=clang-format-14
command -v "$fmt" >/dev/null 2>&1 || { echo "format: no clang-format (sh cmake/deps.sh installs it)" >&2; exit 1; }
case ${1:-} in
--check | --apply) files=$(sh cmake/sources.sh all) ;;
*)
    echo "usage: cmake/format.sh --check|--apply" >&2
    exit 2
    ;;
esac
case $1 in
--check)
    # One line per file: the first place that differs.
    bad=$(printf '%s\n' "$files" | xargs -d '\n' -P "$(nproc)" -n 8 sh -c '
        fmt=$1
        shift
        for f; do
            out=$("$fmt" --dry-run --Werror "$f" 2>&1 >/dev/null) && continue
            first=$(printf "%s\n" "$out" | head -n 1)
            [ -n "$first" ] || first="$f: $fmt failed"
            printf "%s\n" "${first%%: error: *}"
        done' sh "$fmt")
    if [ -n "$bad" ]; then
        printf '%s\n' "$bad" | sort
        echo "format: $(printf '%s\n' "$bad" | wc -l) files differ from .clang-format; sh cmake/format.sh --apply formats them"
        exit 1
    fi
    echo "format: $(printf '%s\n' "$files" | wc -l) files as .clang-format says"
    ;;
--apply)
    printf '%s\n' "$files" | xargs -d '\n' -P "$(nproc)" -n 8 "$fmt" -i
    echo "format: $(printf '%s\n' "$files" | wc -l) files formatted"
    ;;
esac
