#!/usr/bin/env bash
# Throwaway CA, a server certificate for localhost and 127.0.0.1, and two client
# certificates (PEM, and the first also as PKCS#12 with passphrase "p12pass").
# Usage: make_test_ca.sh DIR
set -euo pipefail
d=$1
mkdir -p "$d"
cd "$d"
ossl() { openssl "$@" 2>/dev/null; }
ossl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Quorvy Test CA"
ossl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext
ossl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext
for c in client-a client-b; do
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $c.key -out $c.csr -subj "/CN=$c"
  printf 'extendedKeyUsage=clientAuth\n' > $c.ext
  ossl x509 -req -in $c.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $c.pem -days 2 -extfile $c.ext
done
ossl pkcs12 -export -in client-a.pem -inkey client-a.key -out client-a.p12 -passout pass:p12pass
rm -f ./*.csr ./*.ext
