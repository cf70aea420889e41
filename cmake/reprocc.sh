#!/bin/sh
# Compiler and linker launcher of the clang builds: clang records its command
# line in the CodeView debug information and lld its own in the PDB, so the
# absolute path of the checkout would reach the PDB and, through the PDB's hash,
# the binary's debug record. This runs the compiler or the linker with every
# path inside the checkout made relative to its working folder; a compile also
# names the files from the checkout root in the debug information. Macro
# definitions (-D) stay as they are: their text is what the program sees.
#   reprocc.sh compile|link SOURCE_DIR COMPILER ARGS...
set -eu
mode=$1
root=$2
shift 2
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
if [ "$mode" = compile ]; then
    exec "$@" -ffile-compilation-dir=. "-ffile-prefix-map=$rel/="
fi
exec "$@"
