#!/bin/sh
# Release tests (./release.sh):
#   - reproducible: two clones of HEAD at different paths, released one after
#     the other, give the same bytes: the installer, both archives, SHA256SUMS,
#     every shipped binary and every PDB, for both bitnesses;
#   - symbols: the CodeView record of every shipped binary names its PDB, with
#     the PDB's own GUID and age; llvm-symbolizer resolves the DLL's exports to
#     their names through the PDB, and not without it;
#   - unsigned without a certificate, and says so;
#   - signed with a throw-away self-signed certificate made here (and time
#     stamps from a throw-away server on the loopback address): every binary,
#     the installer and (installed under Wine) the uninstaller verify; the
#     password shows in no output; the signed installer passes the installer
#     tests (tests/install/run.sh) under Wine.
# The clones hold HEAD: uncommitted changes are not part of the first check.
# Prints "N passed, M failed"; exit code 1 on any failure.
set -u
cd "$(dirname "$0")/../.."
root=$PWD
work=$root/build/release-test
began=$(date +%s)
rm -rf "$work"
mkdir -p "$work"

. "$root/tests/support/check.sh"

shipped="x64/RVSilenceSourceFilter.dll x64/RVSilenceProbe.exe x64/RVLogCollector.exe
         x86/RVSilenceSourceFilter.dll x86/RVSilenceProbe.exe x86/RVLogCollector.exe"

# release DIR OUT LOG [VAR=VALUE...]: ./release.sh of the checkout in DIR into OUT.
release() {
    dir=$1
    rout=$2
    log=$3
    shift 3
    env "$@" sh "$dir/release.sh" --out "$rout" >"$log" 2>&1 || { cat "$log"; return 1; }
}

# ---------------------------------------------------------------- reproducible
head=$(git rev-parse HEAD)
[ -z "$(git status --porcelain)" ] || echo "note: uncommitted changes are not in the clones of HEAD ($head)"
epoch=$(git log -1 --format=%ct HEAD)
clone_a=$work/a/src
clone_b=$work/b/somewhere/deeper/RV-checkout
for c in "$clone_a" "$clone_b"; do
    git clone -q --no-checkout "$root" "$c" && git -C "$c" checkout -q --detach "$head" ||
        { echo "error: cannot clone $root"; exit 1; }
done

# The same commit, one release after the other (so at different times), the
# time stamp from the commit as the releaser's default.
built_a=0
built_b=0
check "release from clone A ($clone_a)" release "$clone_a" "$clone_a/out" "$work/release-a.log" && built_a=1
sleep 1
check "release from clone B ($clone_b)" release "$clone_b" "$clone_b/out" "$work/release-b.log" && built_b=1

same_bytes() {
    ok=0
    for f in $(cd "$clone_a/out" && ls); do
        cmp "$clone_a/out/$f" "$clone_b/out/$f" || ok=1
    done
    [ -n "$(ls "$clone_a/out")" ] || { echo "no release files"; ok=1; }
    for f in $shipped; do
        cmp "$clone_a/build/release/stage/$f" "$clone_b/build/release/stage/$f" || ok=1
        p=${f%.*}.pdb
        cmp "$clone_a/build/release/symbols/$p" "$clone_b/build/release/symbols/$p" || ok=1
    done
    return $ok
}
# No binary or PDB may name the folder it was built in (the installer and the
# archives are compressed: the byte comparison above covers them).
no_paths() {
    ok=0
    for c in "$clone_a" "$clone_b"; do
        for f in "$c"/build/release/stage/x*/* "$c"/build/release/symbols/x*/*; do
            if grep -q -a -F "$c" "$f"; then
                echo "$f names its checkout $c"
                ok=1
            fi
        done
    done
    return $ok
}
stamped() {
    for f in $(for s in $shipped; do echo "$clone_a/build/release/stage/$s"; done) "$clone_a"/out/*.exe; do
        t=$(llvm-readobj --file-headers "$f" | sed -n 's/^ *TimeDateStamp: .*(0x\([0-9A-Fa-f]*\))$/\1/p' | head -1)
        [ -n "$t" ] && [ "$((0x$t))" -eq "$epoch" ] || { echo "$f: PE time stamp 0x$t, commit time $epoch"; return 1; }
    done
}
if [ $built_a -eq 1 ] && [ $built_b -eq 1 ]; then
    check "two clones give the same bytes (release files, binaries, PDBs; x64 and x86)" same_bytes
    check "no checkout path in any shipped binary or PDB" no_paths
    check "PE time stamps of the binaries and the installer are the commit time" stamped
fi

# ------------------------------------------------------------- unsigned release
rel=$work/unsigned
check "release without a certificate" release "$root" "$rel" "$work/unsigned.log"
stage=$root/build/release/stage
symbols=$root/build/release/symbols
says_unsigned() {
    grep -q "release is UNSIGNED" "$work/unsigned.log" && grep -q "(UNSIGNED," "$work/unsigned.log" ||
        { echo "the release log does not say it is unsigned"; return 1; }
    for f in $shipped; do
        if osslsigncode verify -in "$stage/$f" >/dev/null 2>&1; then
            echo "$f carries a signature"
            return 1
        fi
    done
}
check "unsigned release says so, and no binary carries a signature" says_unsigned
rm -rf "$work/unsigned-stage"
cp -r "$stage" "$work/unsigned-stage"
checksums() {
    for f in $shipped; do
        osslsigncode verify -in "$stage/$f" 2>&1 | grep -q "^PE checksum *: [0-9A-F]*$" ||
            { osslsigncode verify -in "$stage/$f" 2>&1 | grep -i checksum; echo "$f: PE checksum wrong"; return 1; }
    done
}
check "every binary carries its PE checksum" checksums
sums() { (cd "$rel" && sha256sum -c SHA256SUMS) && [ "$(wc -l <"$rel/SHA256SUMS")" -eq 3 ]; }
check "SHA256SUMS covers the installer and both archives" sums
contents() {
    v=$(sed -n 's/^!define RV_VERSION "\(.*\)"$/\1/p' "$root/build/release/x64/rv_version.nsh")
    want_bin="README.txt include/RuvoFilterInterface.h $shipped"
    got=$(unzip -Z1 "$rel/RVSilenceFilter-$v.zip" | LC_ALL=C sort | tr '\n' ' ')
    want=$(for f in $want_bin; do echo "RVSilenceFilter-$v/$f"; done | LC_ALL=C sort | tr '\n' ' ')
    [ "$got" = "$want" ] || { echo "binaries archive: $got"; echo "expected:         $want"; return 1; }
    got=$(unzip -Z1 "$rel/RVSilenceFilter-$v-symbols.zip" | LC_ALL=C sort | tr '\n' ' ')
    want=$(for f in $shipped; do echo "RVSilenceFilter-$v/${f%.*}.pdb"; done | LC_ALL=C sort | tr '\n' ' ')
    [ "$got" = "$want" ] || { echo "symbols archive: $got"; echo "expected:        $want"; return 1; }
}
check "archives hold the binaries, header and README; and every PDB" contents

# --------------------------------------------------------------------- symbols
# guid_of_binary FILE: "GUID AGE NAME" from the CodeView record, the GUID in
# the registry form llvm-pdbutil prints.
guid_of_binary() {
    llvm-readobj --coff-debug-directory "$1" | awk '
        /PDBGUID:/ { gsub(/[()]/, ""); for (i = 2; i <= 17; i++) b[i - 2] = $i }
        /PDBAge:/ { age = $2 }
        /PDBFileName:/ { name = $2 }
        END {
            if (name == "") exit 1
            printf "{%s%s%s%s-%s%s-%s%s-%s%s-%s%s%s%s%s%s} %s %s\n", b[3], b[2], b[1], b[0], b[5], b[4],
                b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15], age, name
        }'
}
guid_of_pdb() {
    llvm-pdbutil dump --summary "$1" | awk '/GUID:/ { g = $2 } /^ *Age:/ { a = $2 } END { print g, a }'
}
pdbs_match() {
    ok=0
    for f in $shipped; do
        p=${f%.*}.pdb
        b=$(guid_of_binary "$stage/$f") || { echo "$f: no CodeView record"; ok=1; continue; }
        d=$(guid_of_pdb "$symbols/$p")
        [ "$b" = "$d ${p#*/}" ] || { echo "$f names '$b'; $p is '$d'"; ok=1; }
        echo "$f: $b"
    done
    return $ok
}
check "every binary's CodeView record has its PDB's GUID, age and name" pdbs_match

# The DLL's exports resolved to their names by llvm-symbolizer through the PDB
# beside the DLL, as a user who unzipped both archives into one folder has it.
symbolise() {
    ok=0
    for arch in x64 x86; do
        d=$work/sym-$arch
        rm -rf "$d"
        mkdir -p "$d"
        cp "$stage/$arch/RVSilenceSourceFilter.dll" "$d/"
        base=$(llvm-readobj --file-headers "$d/RVSilenceSourceFilter.dll" | sed -n 's/^ *ImageBase: \(0x[0-9A-Fa-f]*\)$/\1/p')
        exports=$(llvm-readobj --coff-exports "$d/RVSilenceSourceFilter.dll" |
            awk '/Name: ./ { n = $2 } /RVA: / && n != "" { print n, $2; n = "" }')
        [ -n "$exports" ] || { echo "$arch: no exports"; return 1; }
        for with_pdb in 0 1; do
            [ $with_pdb -eq 0 ] || cp "$symbols/$arch/RVSilenceSourceFilter.pdb" "$d/"
            printf '%s\n' "$exports" | while read -r name rva; do
                got=$(llvm-symbolizer --no-inlines --obj="$d/RVSilenceSourceFilter.dll" \
                    "$(printf '0x%x' $((base + rva)))" 2>/dev/null | head -1)
                if [ $with_pdb -eq 1 ] && [ "$got" != "$name" ]; then
                    echo "$arch: $name at $rva resolves to '$got' through the PDB"
                    exit 1
                elif [ $with_pdb -eq 0 ] && [ "$got" = "$name" ]; then
                    echo "$arch: $name resolves without the PDB: the check proves nothing"
                    exit 1
                fi
                echo "$arch $name $rva -> $got"
            done || ok=1
        done
    done
    return $ok
}
check "llvm-symbolizer resolves the DLL's exports through the PDB (x64, x86)" symbolise

# ---------------------------------------------------------------------- signed
keys=$work/keys
mkdir -p "$keys"
(umask 077 && openssl rand -hex 16 >"$keys/pass")
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=RV Silence Filter test signing" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$keys/key.pem" -out "$keys/cert.pem" \
    -passout "file:$keys/pass" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; exit 1; }
srel=$work/signed
check "release signed with a throw-away certificate" release "$root" "$srel" "$work/signed.log" \
    RV_SIGN_CERT="$keys/cert.pem" RV_SIGN_KEY="$keys/key.pem" RV_SIGN_PASS_FILE="$keys/pass"
verify_all() {
    ok=0
    for f in $(for s in $shipped; do echo "$stage/$s"; done) "$srel"/*.exe; do
        osslsigncode verify -CAfile "$keys/cert.pem" -in "$f" >"$work/verify.log" 2>&1 ||
            { cat "$work/verify.log"; echo "not validly signed: $f"; ok=1; }
    done
    return $ok
}
check "osslsigncode verify: every binary and the installer" verify_all
only_signature() {
    for f in $shipped; do
        osslsigncode remove-signature -in "$stage/$f" -out "$work/removed" >/dev/null 2>&1 || return 1
        cmp "$work/removed" "$work/unsigned-stage/$f" || return 1
        rm -f "$work/removed"
    done
}
check "each signed binary less its signature is the unsigned one" only_signature
no_secret() {
    pass=$(cat "$keys/pass")
    for f in "$work"/*.log "$srel"/*; do
        if grep -q -a -F "$pass" "$f"; then
            echo "the password is in $f"
            return 1
        fi
    done
}
check "the password shows in no log and no release file" no_secret

# The same with a PKCS#12 file and the password in the environment.
pkcs12() {
    cp "$stage/x64/RVLogCollector.exe" "$work/p12.exe"
    osslsigncode remove-signature -in "$work/p12.exe" -out "$work/p12-unsigned.exe" >/dev/null
    # (openssl reads one line for each when both name the same file)
    cp "$keys/pass" "$keys/pass.out"
    openssl pkcs12 -export -inkey "$keys/key.pem" -in "$keys/cert.pem" -passin "file:$keys/pass" \
        -passout "file:$keys/pass.out" -out "$keys/sign.pfx" || return 1
    RV_SIGN_PKCS12="$keys/sign.pfx" RV_SIGN_PASS=$(cat "$keys/pass") \
        sh cmake/sign.sh "$work/p12-unsigned.exe" >"$work/p12.log" 2>&1 || { cat "$work/p12.log"; return 1; }
    osslsigncode verify -CAfile "$keys/cert.pem" -in "$work/p12-unsigned.exe" >/dev/null &&
        ! grep -q -F "$(cat "$keys/pass")" "$work/p12.log"
}
check "signing from a PKCS#12 file with the password in the environment" pkcs12
wrong_pass() {
    printf 'not-the-password' >"$keys/wrong"
    cp "$stage/x64/RVLogCollector.exe" "$work/wrong.exe"
    if RV_SIGN_CERT="$keys/cert.pem" RV_SIGN_KEY="$keys/key.pem" RV_SIGN_PASS_FILE="$keys/wrong" \
        sh cmake/sign.sh "$work/wrong.exe" >"$work/wrong.log" 2>&1; then
        echo "signing with a wrong password succeeded"
        return 1
    fi
    grep -q "signing .*wrong.exe failed" "$work/wrong.log" && cmp -s "$work/wrong.exe" "$stage/x64/RVLogCollector.exe"
}
check "a wrong password fails and leaves the file as it was" wrong_pass

# Time stamps from an RFC 3161 server of the test's own on the loopback address.
tsa_pid=""
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null' EXIT
tsa_port=$((20000 + $$ % 20000))
sh tests/release/tsa.sh serve "$work/tsa" "$tsa_port" >"$work/tsa-server.log" 2>&1 &
tsa_pid=$!
i=0
while [ ! -s "$work/tsa/tsa.pem" ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
sleep 0.3
timestamped() {
    cp "$work/unsigned-stage/x64/RVSilenceSourceFilter.dll" "$work/ts.dll"
    RV_SIGN_CERT="$keys/cert.pem" RV_SIGN_KEY="$keys/key.pem" RV_SIGN_PASS_FILE="$keys/pass" \
        RV_SIGN_TIMESTAMP_URL="http://127.0.0.1:$tsa_port/" sh cmake/sign.sh "$work/ts.dll" ||
        { cat "$work/tsa-server.log"; return 1; }
    osslsigncode verify -CAfile "$keys/cert.pem" -TSA-CAfile "$work/tsa/tsa.pem" -in "$work/ts.dll" >"$work/ts.log" 2>&1 ||
        { cat "$work/ts.log"; return 1; }
    grep -q "^Timestamp Server Signature verification: ok" "$work/ts.log" || { cat "$work/ts.log"; return 1; }
}
check "signing with a time-stamp server: the time stamp verifies" timestamped
kill "$tsa_pid" 2>/dev/null
wait "$tsa_pid" 2>/dev/null
tsa_pid=""
no_tsa() {
    cp "$work/unsigned-stage/x64/RVSilenceSourceFilter.dll" "$work/ts.dll"
    if RV_SIGN_CERT="$keys/cert.pem" RV_SIGN_KEY="$keys/key.pem" RV_SIGN_PASS_FILE="$keys/pass" \
        RV_SIGN_TIMESTAMP_URL="http://127.0.0.1:$tsa_port/" sh cmake/sign.sh "$work/ts.dll" >"$work/nots.log" 2>&1; then
        echo "signing went through without the time-stamp server"
        return 1
    fi
    cmp "$work/ts.dll" "$work/unsigned-stage/x64/RVSilenceSourceFilter.dll"
}
check "an unreachable time-stamp server fails the signing, the file stays unsigned" no_tsa

echo "release tests took $(($(date +%s) - began)) s"
# The signed installer under Wine: the installer tests, with the signatures of
# what it installed (the uninstaller too) checked.
v=$(sed -n 's/^!define RV_VERSION "\(.*\)"$/\1/p' "$root/build/release/x64/rv_version.nsh")
echo "=== the signed installer under Wine"
if RV_SIGNED_BY="$keys/cert.pem" sh tests/install/run.sh "$srel/RVSilenceFilterSetup-$v.exe" "$v" "$stage"; then
    passed=$((passed + 1))
    echo "PASS  the signed installer installs, checks and uninstalls under Wine"
else
    failed=$((failed + 1))
    echo "FAIL  the signed installer installs, checks and uninstalls under Wine"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
