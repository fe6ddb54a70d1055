#!/usr/bin/env bash
# A throwaway PostgreSQL 15 in the foreground on 127.0.0.1 and 127.0.0.2 with
# its data in DIR. TLS is "ca" (the server certificate of make_test_ca.sh in
# CERTS), "self" (a self-signed certificate made here) or "none". Users:
# quorvy (password "secret", SCRAM) and nopass (no password needed).
# Run as root, the server runs as the postgres user (setpriv execs, so the
# pid this script had is the server's).
# Usage: postgres.sh DIR PORT TLS CERTS
set -euo pipefail
d=$1 port=$2 tls=$3 certs=$4
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
mkdir -p "$d"
as_server=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$d"
  as_server=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi
printf 'secret\n' > "$d/pwfile"
chmod 644 "$d/pwfile"
"${as_server[@]}" "$bin/initdb" -N -D "$d/data" -U quorvy --pwfile="$d/pwfile" -A scram-sha-256 >"$d/initdb.log" 2>&1
echo "CREATE ROLE nopass LOGIN" | "${as_server[@]}" "$bin/postgres" --single -D "$d/data" postgres >"$d/single.log" 2>&1
cat > "$d/data/pg_hba.conf" <<CONF
local all all trust
host all nopass 127.0.0.1/32 trust
host all nopass 127.0.0.2/32 trust
host all all 127.0.0.1/32 scram-sha-256
host all all 127.0.0.2/32 scram-sha-256
CONF
ssl=()
case $tls in
  ca) cp "$certs/server.pem" "$d/server.pem"; cp "$certs/server.key" "$d/server.key" ;;
  self)
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/server.key" -out "$d/server.pem" -days 2 \
      -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null ;;
  none) ;;
  *) echo "unknown TLS kind $tls" >&2; exit 2 ;;
esac
if [ "$tls" != none ]; then
  chmod 600 "$d/server.key"
  [ "$(id -u)" = 0 ] && chown postgres "$d/server.key" "$d/server.pem"
  ssl=(-c ssl=on -c "ssl_cert_file=$d/server.pem" -c "ssl_key_file=$d/server.key")
fi
[ "$(id -u)" = 0 ] && chown -R postgres "$d"
exec "${as_server[@]}" "$bin/postgres" -D "$d/data" -p "$port" -k "$d" \
  -c "listen_addresses=127.0.0.1,127.0.0.2" -c fsync=off -c max_connections=40 "${ssl[@]}"
