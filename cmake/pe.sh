#!/bin/sh
# Writes fields of a PE file's headers in place (little-endian host).
#   pe.sh stamp FILE SECONDS   the file header's TimeDateStamp
#   pe.sh checksum FILE        the optional header's image checksum, as
#                              osslsigncode writes it when it signs, so that a
#                              signed file less its signature is this file again
set -eu
[ $# -ge 2 ] || { echo "usage: pe.sh stamp FILE SECONDS | checksum FILE" >&2; exit 2; }
file=$2
[ "$(od -An -c -N 2 "$file" | tr -d ' ')" = MZ ] || { echo "pe.sh: $file is no PE file" >&2; exit 1; }
pe=$(od -An -v -j 60 -N 4 -tu4 "$file" | tr -d ' ')

# put OFFSET VALUE: VALUE as 32-bit little-endian at OFFSET.
put() {
    v=$2
    # shellcheck disable=SC2059
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))" |
        dd of="$file" bs=1 seek="$1" conv=notrunc status=none
}

case $1 in
stamp)
    [ $# -eq 3 ] || { echo "usage: pe.sh stamp FILE SECONDS" >&2; exit 2; }
    put $((pe + 8)) "$3"
    ;;
checksum)
    field=$((pe + 88))
    # 16-bit one's-complement sum of the file without the checksum field, plus the length.
    sum=$(od -An -v -tu2 "$file" | awk -v skip=$((field / 2)) '
        { for (i = 1; i <= NF; i++) { if (n != skip && n != skip + 1) { s += $i; if (s >= 65536) s = s % 65536 + int(s / 65536) } n++ } }
        END { print s + 0 }')
    put "$field" $((sum + $(wc -c <"$file")))
    ;;
*)
    echo "usage: pe.sh stamp FILE SECONDS | checksum FILE" >&2
    exit 2
    ;;
esac
