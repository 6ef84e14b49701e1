#!/bin/sh
# Makes the certificates of the TLS tests in <dir>, with the openssl tool:
#   ca.pem           the test CA the launcher is told to trust
#   server.pem       cert + key for 127.0.0.1 (IP entry) and localhost, from the test CA
#   other-ca.pem     another CA, nobody trusts it
#   stranger.pem     cert + key for 127.0.0.1 from the other CA
#   wrong-name.pem   cert + key from the test CA for example.invalid only
#   expired.pem      cert + key from the test CA for 127.0.0.1, expired in 2020
#   server.pin       SHA-256 of server.pem's public key (DER SubjectPublicKeyInfo), hex
#   make_test_certs.sh <dir>
set -eu
dir=$1
cd "$dir"
q() { "$@" >/dev/null 2>&1; }

ca() {  # name
    q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
        -subj "/CN=Quen test $1" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() {  # name ca altnames [startdate enddate]
    q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
    printf 'basicConstraints=CA:FALSE\nsubjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
    if [ $# -gt 3 ]; then
        # Dates in the past need `openssl ca` (x509 -req takes only -days).
        mkdir -p "ca-$2" && : >"ca-$2/index.txt" && echo 1000 >"ca-$2/serial"
        cat >"ca-$2/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $dir/ca-$2/index.txt
serial = $dir/ca-$2/serial
new_certs_dir = $dir/ca-$2
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
        q openssl ca -batch -config "ca-$2/ca.cnf" -cert "$2.pem" -keyfile "$2.key" \
            -in "$1.csr" -out "$1.crt" -startdate "$4" -enddate "$5" -extfile "$1.ext" -notext
    else
        q openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
            -out "$1.crt" -days 30 -sha256 -extfile "$1.ext"
    fi
    cat "$1.crt" "$1.key" >"$1.pem"
}

ca ca
ca other-ca
leaf server ca "IP:127.0.0.1,DNS:localhost"
leaf stranger other-ca "IP:127.0.0.1,DNS:localhost"
leaf wrong-name ca "DNS:example.invalid"
leaf expired ca "IP:127.0.0.1,DNS:localhost" 20200101000000Z 20200102000000Z
openssl x509 -in server.crt -pubkey -noout | openssl pkey -pubin -outform DER |
    openssl dgst -sha256 -r | cut -c1-64 >server.pin
chmod 644 ./*.pem ./*.key
