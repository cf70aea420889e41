#!/bin/sh
# Authenticode-signs Windows binaries in place with osslsigncode, with the
# releaser's certificate. Nothing secret is ever on a command line, in the
# environment of osslsigncode or in a log: the password goes to osslsigncode
# through a file (-readpass), and only file names are printed.
#   cmake/sign.sh FILE...
# From the environment:
#   RV_SIGN_PKCS12             a PKCS#12 (.pfx) file with the key and certificates, or
#   RV_SIGN_CERT, RV_SIGN_KEY  the certificate chain (PEM or DER) and the private key
#   RV_SIGN_PASS_FILE          optional: a file holding the key's password, or
#   RV_SIGN_PASS               optional: the password itself (copied to a private
#                              temporary file for osslsigncode, never echoed)
#   RV_SIGN_TIMESTAMP_URL      optional: an RFC 3161 time-stamp server
set -eu
[ $# -gt 0 ] || { echo "usage: cmake/sign.sh FILE..." >&2; exit 2; }
if [ -n "${RV_SIGN_PKCS12:-}" ]; then
    [ -r "$RV_SIGN_PKCS12" ] || { echo "sign: cannot read RV_SIGN_PKCS12 ($RV_SIGN_PKCS12)" >&2; exit 1; }
else
    [ -r "${RV_SIGN_CERT:-}" ] || { echo "sign: cannot read RV_SIGN_CERT (${RV_SIGN_CERT:-not set})" >&2; exit 1; }
    [ -r "${RV_SIGN_KEY:-}" ] || { echo "sign: cannot read RV_SIGN_KEY (${RV_SIGN_KEY:-not set})" >&2; exit 1; }
fi
priv=$(mktemp -d)
trap 'rm -rf "$priv"' EXIT
passfile=""
if [ -n "${RV_SIGN_PASS_FILE:-}" ]; then
    [ -r "$RV_SIGN_PASS_FILE" ] || { echo "sign: cannot read RV_SIGN_PASS_FILE ($RV_SIGN_PASS_FILE)" >&2; exit 1; }
    passfile=$RV_SIGN_PASS_FILE
elif [ -n "${RV_SIGN_PASS:-}" ]; then
    passfile=$priv/pass
    (umask 077 && printf '%s' "$RV_SIGN_PASS" >"$passfile")
fi

# sign_one IN OUT
sign_one() {
    set -- -in "$1" -out "$2"
    [ -z "${RV_SIGN_TIMESTAMP_URL:-}" ] || set -- -ts "$RV_SIGN_TIMESTAMP_URL" "$@"
    [ -z "$passfile" ] || set -- -readpass "$passfile" "$@"
    if [ -n "${RV_SIGN_PKCS12:-}" ]; then
        set -- -pkcs12 "$RV_SIGN_PKCS12" "$@"
    else
        set -- -certs "$RV_SIGN_CERT" -key "$RV_SIGN_KEY" "$@"
    fi
    env -u RV_SIGN_PASS osslsigncode sign -h sha256 -n "RV Silence Filter" "$@"
}

for f in "$@"; do
    [ -f "$f" ] || { echo "sign: no file $f" >&2; exit 1; }
    rm -f "$priv/signed"
    if ! sign_one "$f" "$priv/signed" >"$priv/log" 2>&1; then
        cat "$priv/log" >&2
        echo "sign: signing $f failed" >&2
        exit 1
    fi
    cat "$priv/signed" >"$f"
    echo "signed: ${f##*/}"
done
