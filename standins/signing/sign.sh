#!/bin/sh
# Signs a file the way the product's files are signed: a detached CMS signature
# in "<file>.sig" (DER) with an RFC 3161 time stamp over its signature value.
#   sign.sh <pki dir> <sigtool> <file> [signer] [tsa|none]
# signer is a certificate of the test PKI (default maker); the time-stamping
# authority defaults to tsa, "none" leaves the signature without a time stamp.
set -eu

pki=$1 sigtool=$2 file=$3
signer=${4:-maker}
tsa=${5:-tsa}
export ASAN_OPTIONS=detect_leaks=0

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl cms -sign -binary -md sha256 -nosmimecap -outform DER -in "$file" \
    -signer "$pki/$signer.pem" -inkey "$pki/$signer.key" -out "$tmp/plain.sig"
if [ "$tsa" = none ]; then
    mv "$tmp/plain.sig" "$file.sig"
    exit 0
fi
"$sigtool" sigvalue "$tmp/plain.sig" "$tmp/value.bin"
openssl ts -query -data "$tmp/value.bin" -sha256 -cert -no_nonce -out "$tmp/query.tsq" 2>/dev/null
# A random serial number for the token, in a file of this run alone.
export LUKOVA_TSA_SERIAL="$tmp/serial"
od -An -N8 -tx1 /dev/urandom | tr -d ' \n' > "$LUKOVA_TSA_SERIAL"
echo >> "$LUKOVA_TSA_SERIAL"
openssl ts -reply -config "$pki/$tsa.cnf" -queryfile "$tmp/query.tsq" -token_out -out "$tmp/token.der" 2>/dev/null
"$sigtool" attach-token "$tmp/plain.sig" "$tmp/token.der" "$tmp/stamped.sig"
mv "$tmp/stamped.sig" "$file.sig"
