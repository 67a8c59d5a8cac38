#!/bin/sh
# Makes the throw-away test PKI of the build with the openssl command line:
#   testpki.sh <out dir> <maker signer name>
# Keys are made fresh in the build tree and never leave it. Contents:
#   ca            the test root CA; trust/ holds it as the product's trust folder
#   maker         code signing, CN = the maker's signer name
#   maker-case    code signing, CN = the maker's name in other letter case
#   vendor        code signing, CN "OPSWAT, Inc."
#   msft          code signing, CN "Microsoft Corporation" (catalogue signer)
#   expired       code signing, CN = the maker's name, valid only in 2020
#   tsa           time stamping (critical extended key usage), and tsa.cnf
#   rogue-ca      an untrusted root; rogue-maker (CN = the maker's name) and
#                 rogue-tsa (with rogue-tsa.cnf) under it
#   logkey        a 4096-bit RSA key pair for encrypted logs (logkey.pub.pem)
#   jsonkey       a 2048-bit RSA key pair for signed settings (jsonkey.pub.pem)
set -eu

out=$1
maker=$2
mkdir -p "$out"
cd "$out"
rm -rf ca.d rogue-ca.d trust
mkdir -p trust

cat > ext.cnf <<'CNF'
[ req ]
distinguished_name = dn
[ dn ]
[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ codesign ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ tsa ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

# make_ca <name> <subject>
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" \
        -subj "$2" -days 3650 -config ext.cnf -extensions v3_ca 2>/dev/null
    mkdir -p "$1.d/new"
    : > "$1.d/index.txt"
    echo 1000 > "$1.d/serial"
    cat > "$1.d/ca.cnf" <<CNF
[ ca ]
default_ca = this
[ this ]
dir = $out/$1.d
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
certificate = $out/$1.pem
private_key = $out/$1.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
CNF
}

# issue <ca> <name> <subject> <extensions> [openssl ca date options...]
issue() {
    ca=$1 name=$2 subject=$3 ext=$4
    shift 4
    openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
        -subj "$subject" -config ext.cnf 2>/dev/null
    openssl ca -batch -notext -config "$ca.d/ca.cnf" -extfile ext.cnf -extensions "$ext" \
        -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
    rm -f "$name.csr"
}

# tsa_config <name>: the configuration of openssl ts -reply for one TSA. The
# serial file is the signer's own (LUKOVA_TSA_SERIAL), so parallel signings
# never share one.
tsa_config() {
    cat > "$1.cnf" <<CNF
[ tsa ]
default_tsa = this
[ this ]
serial = \$ENV::LUKOVA_TSA_SERIAL
crypto_device = builtin
signer_cert = $out/$1.pem
certs = $out/$1.pem
signer_key = $out/$1.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
}

case_name=$(printf '%s' "$maker" | tr '[:lower:]' '[:upper:]')

make_ca ca "/CN=Lukova Test Root CA/O=Lukova Test"
issue ca maker "/CN=$maker" codesign -days 3650
issue ca maker-case "/CN=$case_name" codesign -days 3650
issue ca vendor "/CN=OPSWAT, Inc." codesign -days 3650
issue ca msft "/CN=Microsoft Corporation" codesign -days 3650
issue ca expired "/CN=$maker" codesign -startdate 20200101000000Z -enddate 20200601000000Z
issue ca tsa "/CN=Lukova Test TSA" tsa -days 3650
tsa_config tsa

make_ca rogue-ca "/CN=Lukova Test Root CA/O=Lukova Test"
issue rogue-ca rogue-maker "/CN=$maker" codesign -days 3650
issue rogue-ca rogue-tsa "/CN=Lukova Test TSA" tsa -days 3650
tsa_config rogue-tsa

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out logkey.pem 2>/dev/null
openssl pkey -in logkey.pem -pubout -out logkey.pub.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out jsonkey.pem 2>/dev/null
openssl pkey -in jsonkey.pem -pubout -out jsonkey.pub.pem

cp ca.pem trust/ca.pem
chmod 600 ./*.key logkey.pem jsonkey.pem
touch stamp
