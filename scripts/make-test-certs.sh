#!/usr/bin/env bash
# Makes a throwaway set of TLS test certificates in the given folder (created if missing):
#   ca.crt / ca.key                 a test CA (also copied into cafolder/ as the only file)
#   server.crt / server.key         signed by the CA; SAN localhost, 127.0.0.1, ::1; server auth
#   server-chain.pem                server.crt followed by ca.crt
#   wronghost.crt / wronghost.key   signed by the CA for wrong.invalid only
#   expired.crt / expired.key       signed by the CA, valid 2020-01-01 .. 2021-01-01
#   selfsigned.crt / selfsigned.key self-signed; SAN localhost, 127.0.0.1, ::1
#   client.crt / client.key         signed by the CA; client auth
#   client.pem                      client.crt followed by client.key (one file)
#   client-enc.key                  client.key encrypted (AES-256) with the password
#   client.p12                      client certificate and key as PKCS#12 with the password
#   other-ca.crt / other-client.*   a second CA and a client certificate signed by it
# The password is the second argument (default "qzv-test-pass"); it is never printed.
# Keys are made fresh on every run; never commit them.
#   scripts/make-test-certs.sh <folder> [password]
set -euo pipefail
out="${1:?usage: make-test-certs.sh <folder> [password]}"
pass="${2:-qzv-test-pass}"
mkdir -p "$out"
cd "$out"
export OPENSSL_CONF=/dev/null  # no system defaults leak into the test certificates

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# sign <name> <ext-file> <ca-prefix> [startdate enddate]: <name>.csr -> <name>.crt
sign() {
  local name="$1" ext="$2" ca="$3"
  if [ $# -ge 5 ]; then
    # A minimal "ca" setup, only to set validity dates in the past.
    local d; d="$(mktemp -d)"
    : >"$d/index.txt"
    cat >"$d/ca.cnf" <<EOF
[ca]
default_ca = tca
[tca]
database = $d/index.txt
new_certs_dir = $d
certificate = $ca.crt
private_key = $ca.key
serial = $d/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
EOF
    openssl rand -hex 8 >"$d/serial"
    openssl ca -batch -notext -config "$d/ca.cnf" -in "$name.csr" -out "$name.crt" \
      -startdate "$4" -enddate "$5" -extfile "$ext" >/dev/null 2>&1
    rm -rf "$d"
  else
    openssl x509 -req -in "$name.csr" -CA "$ca.crt" -CAkey "$ca.key" -set_serial "0x$(openssl rand -hex 8)" \
      -days 825 -sha256 -extfile "$ext" -out "$name.crt" 2>/dev/null
  fi
  rm -f "$name.csr"
}

cat >ext-ca.cnf <<EOF
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
cat >ext-server.cnf <<EOF
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
EOF
cat >ext-wronghost.cnf <<EOF
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.invalid
EOF
cat >ext-client.cnf <<EOF
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
EOF

for ca in ca other-ca; do
  newkey "$ca.key"
  openssl req -new -x509 -key "$ca.key" -subj "/CN=qzv throwaway $ca" -days 825 -sha256 \
    -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat ext-ca.cnf) \
    -out "$ca.crt" 2>/dev/null
done

for name in server wronghost expired client other-client; do
  newkey "$name.key"
done
openssl req -new -key server.key -subj "/CN=localhost" -out server.csr 2>/dev/null
sign server ext-server.cnf ca
openssl req -new -key wronghost.key -subj "/CN=wrong.invalid" -out wronghost.csr 2>/dev/null
sign wronghost ext-wronghost.cnf ca
openssl req -new -key expired.key -subj "/CN=localhost" -out expired.csr 2>/dev/null
sign expired ext-server.cnf ca 20200101000000Z 20210101000000Z
openssl req -new -key client.key -subj "/CN=qzv test client" -out client.csr 2>/dev/null
sign client ext-client.cnf ca
openssl req -new -key other-client.key -subj "/CN=qzv other client" -out other-client.csr 2>/dev/null
sign other-client ext-client.cnf other-ca

newkey selfsigned.key
openssl req -new -x509 -key selfsigned.key -subj "/CN=localhost" -days 825 -sha256 \
  -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat ext-server.cnf) \
  -out selfsigned.crt 2>/dev/null

cat server.crt ca.crt >server-chain.pem
cat client.crt client.key >client.pem
openssl pkey -in client.key -aes256 -passout "pass:$pass" -out client-enc.key
openssl pkcs12 -export -in client.crt -inkey client.key -passout "pass:$pass" -out client.p12 2>/dev/null
mkdir -p cafolder
cp ca.crt cafolder/ca.crt
rm -f ext-*.cnf
chmod 600 ./*.key client.pem client.p12
echo "test certificates written to $out"
