#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the TLS tests' certificates in DIR with the openssl command: a CA and
# another CA; server certificates for localhost and 127.0.0.1 (good, expired,
# for another host name, from the other CA); client certificates from each
# CA; and server.sha256, the good server certificate's fingerprint. Keys are
# made afresh each time and are never kept in the repository.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
    key "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1" 2>/dev/null
}
# NAME CA DAYS SUBJECT-ALT-NAMES [EXTENDED-KEY-USAGE]
cert() {
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$4" "${5:-serverAuth}" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days "$3" \
        -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}
ca ca
ca other-ca
cert server ca 2 DNS:localhost,IP:127.0.0.1
cert expired ca -1 DNS:localhost,IP:127.0.0.1
cert elsewhere ca 2 DNS:elsewhere.invalid
cert stranger other-ca 2 DNS:localhost,IP:127.0.0.1
cert client ca 2 DNS:client.invalid clientAuth
cert other-client other-ca 2 DNS:client.invalid clientAuth
openssl x509 -in server.pem -noout -fingerprint -sha256 | sed 's/.*=//' >server.sha256
