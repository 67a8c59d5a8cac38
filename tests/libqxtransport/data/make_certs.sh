#!/bin/sh
# Server certificates for the transport tests, made with the openssl command
# line:  make_certs.sh <out dir>
#   ca          the trusted test authority (the client trusts ca.pem only)
#   rogue-ca    an authority nobody trusts
#   good        for 127.0.0.1 and localhost, issued by ca
#   expired     as good, valid only in 2020
#   wronghost   for other.example only, issued by ca
#   untrusted   for 127.0.0.1, issued by rogue-ca
#   selfsigned  for 127.0.0.1, issued by itself
#   clientonly  for 127.0.0.1, issued by ca, for client authentication only
#   node        for the test policy server's addresses (127.0.0.1 and
#               10.5x.0.1, 10.6x.0.y of the discovery tests' namespaces), by ca
#   node-rogue, node-rogue2   the same addresses, issued by rogue-ca (two keys)
set -eu
out=$1
mkdir -p "$out"
cd "$out"

cat > ext.cnf <<'CNF'
[ req ]
distinguished_name = dn
[ dn ]
[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ server ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
[ wronghost ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[ node ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:10.51.0.1, IP:10.52.0.1, IP:10.61.0.1, IP:10.61.0.2, IP:10.61.0.3, IP:10.62.0.1
[ clientonly ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = IP:127.0.0.1
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

make_ca() {
    key "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "$2" -days 3650 \
        -config ext.cnf -extensions v3_ca 2>/dev/null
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
    key "$name"
    openssl req -new -key "$name.key" -out "$name.csr" -subj "$subject" -config ext.cnf 2>/dev/null
    openssl ca -batch -notext -config "$ca.d/ca.cnf" -extfile ext.cnf -extensions "$ext" \
        -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
    rm -f "$name.csr"
}

make_ca ca "/CN=Transport Test CA/O=Lukova Test"
make_ca rogue-ca "/CN=Rogue Test CA/O=Nobody"
issue ca good "/CN=127.0.0.1" server -days 3650
issue ca expired "/CN=127.0.0.1" server -startdate 20200101000000Z -enddate 20200601000000Z
issue ca wronghost "/CN=other.example" wronghost -days 3650
issue rogue-ca untrusted "/CN=127.0.0.1" server -days 3650
issue ca clientonly "/CN=127.0.0.1" clientonly -days 3650
issue ca node "/CN=policy server" node -days 3650
issue rogue-ca node-rogue "/CN=policy server" node -days 3650
issue rogue-ca node-rogue2 "/CN=policy server" node -days 3650
key selfsigned
openssl req -x509 -new -key selfsigned.key -out selfsigned.pem -subj "/CN=127.0.0.1" -days 3650 \
    -config ext.cnf -extensions server 2>/dev/null
