#!/bin/sh
# Compiler launcher of the clang builds: clang records its command line in the
# CodeView debug information, so the absolute path of the checkout would reach
# the PDB and, through the PDB's hash, the binary's debug record. This runs the
# compiler with every path inside the checkout made relative to the compiler's
# working folder, and the debug information naming files from the checkout root.
# Macro definitions (-D) stay as they are: their text is what the program sees.
#   reprocc.sh SOURCE_DIR COMPILER ARGS...
set -eu
root=$1
shift
case $PWD/ in
"$root"/*) ;;
*) exec "$@" ;;  # a build tree outside the checkout: nothing to make relative
esac
sub=${PWD#"$root"}
rel=.
for _ in $(printf '%s' "$sub" | tr '/' ' '); do
    rel=$rel/..
done
rel=${rel#./}

# relative ARG: ARG with every occurrence of the checkout's path replaced by rel.
relative() {
    rest=$1
    made=""
    while :; do
        case $rest in
        *"$root"*)
            made=$made${rest%%"$root"*}$rel
            rest=${rest#*"$root"}
            ;;
        *) break ;;
        esac
    done
    made=$made$rest
}

n=$#
i=0
while [ "$i" -lt "$n" ]; do
    case $1 in
    -D*) made=$1 ;;
    *) relative "$1" ;;
    esac
    shift
    set -- "$@" "$made"
    i=$((i + 1))
done
exec "$@" -ffile-compilation-dir=. "-ffile-prefix-map=$rel/="
