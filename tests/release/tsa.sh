#!/bin/sh
# A throw-away RFC 3161 time-stamp server on the loopback address, for the
# signing tests: socat accepts each HTTP POST and runs this script as the
# handler, which answers with `openssl ts -reply`.
#   tsa.sh serve DIR PORT   make DIR's TSA key and certificate, serve until killed
#   tsa.sh handle DIR       (socat runs this per request)
set -eu
mode=$1
dir=$2
case $mode in
serve)
    port=$3
    mkdir -p "$dir"
    cat >"$dir/tsa.cnf" <<CNF
[ req ]
distinguished_name = dn
[ dn ]
[ tsa_ext ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = $dir
serial = $dir/serial
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
    echo 01 >"$dir/serial"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=RV test time-stamp server" \
        -config "$dir/tsa.cnf" -extensions tsa_ext -keyout "$dir/tsa.key" -out "$dir/tsa.pem" \
        >"$dir/req.log" 2>&1 || { cat "$dir/req.log" >&2; exit 1; }
    exec socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "SYSTEM:sh '$0' handle '$dir'"
    ;;
handle)
    len=0
    while IFS= read -r line; do
        line=$(printf '%s' "$line" | tr -d '\r')
        [ -n "$line" ] || break
        case $line in
        [Cc]ontent-[Ll]ength:*) len=$(printf '%s' "${line#*:}" | tr -d ' ') ;;
        esac
    done
    q=$(mktemp "$dir/query.XXXXXX")
    head -c "$len" >"$q"
    if openssl ts -reply -config "$dir/tsa.cnf" -queryfile "$q" -out "$q.reply" 2>>"$dir/tsa.log"; then
        printf 'HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: %s\r\n\r\n' \
            "$(wc -c <"$q.reply")"
        cat "$q.reply"
    else
        printf 'HTTP/1.0 500 Error\r\nContent-Length: 0\r\n\r\n'
    fi
    rm -f "$q" "$q.reply"
    ;;
esac
