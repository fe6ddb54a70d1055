#!/usr/bin/env bash
# A hostile FTP server (hostile_ftp.py) on 127.0.0.1, with a throwaway CA in
# DIR (DIR/ca.pem) for its explicit TLS.
# Usage: hostile_ftp.sh DIR PORT
set -euo pipefail
d=$1 port=$2
here=$(cd "$(dirname "$0")" && pwd)
[[ -f "$d/server.pem" ]] || bash "$here/make_test_ca.sh" "$d"
exec python3 "$here/hostile_ftp.py" "$d" "$port"
