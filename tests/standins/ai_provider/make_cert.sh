#!/usr/bin/env bash
# The tests' throwaway CA in DIR and provider.pem/provider.key for the given
# host names (and 127.0.0.1), signed by it. Usage: make_cert.sh DIR HOST...
set -euo pipefail
d=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../../peers/make_test_ca.sh" "$d"
cd "$d"
san="IP:127.0.0.1"
for h in "$@"; do san="$san,DNS:$h"; done
openssl req -newkey rsa:2048 -nodes -keyout provider.key -out provider.csr -subj "/CN=$1" 2>/dev/null
printf 'subjectAltName=%s\n' "$san" > provider.ext
openssl x509 -req -in provider.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out provider.pem -days 2 \
  -extfile provider.ext 2>/dev/null
rm -f provider.csr provider.ext
