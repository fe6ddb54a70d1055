#!/usr/bin/env bash
# A throwaway MariaDB in the foreground on 127.0.0.1 and 127.0.0.2 with its
# data in DIR. TLS is "ca" (the server certificate of make_test_ca.sh in
# CERTS), "self" (a self-signed certificate made here) or "none". Users:
# quorvy (password "secret") and nopass (no password), both from any host.
# Usage: mariadb.sh DIR PORT TLS CERTS
set -euo pipefail
d=$1 port=$2 tls=$3 certs=$4
mkdir -p "$d/tmp"
user=mysql
[ "$(id -u)" = 0 ] || user=$(id -un)
[ "$(id -u)" = 0 ] && chown -R mysql "$d"
mariadb-install-db --no-defaults --datadir="$d/data" --user="$user" --auth-root-authentication-method=socket \
  --skip-test-db --tmpdir="$d/tmp" >"$d/install.log" 2>&1
cat > "$d/init.sql" <<SQL
CREATE USER 'quorvy'@'%' IDENTIFIED BY 'secret';
GRANT ALL PRIVILEGES ON *.* TO 'quorvy'@'%';
CREATE USER 'nopass'@'%';
GRANT ALL PRIVILEGES ON *.* TO 'nopass'@'%';
CREATE DATABASE quorvy;
SQL
ssl=(--skip-ssl)
case $tls in
  ca)
    cp "$certs/server.pem" "$certs/server.key" "$certs/ca.pem" "$d/"
    ssl=(--ssl-cert="$d/server.pem" --ssl-key="$d/server.key" --ssl-ca="$d/ca.pem") ;;
  self)
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/server.key" -out "$d/server.pem" -days 2 \
      -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
    ssl=(--ssl-cert="$d/server.pem" --ssl-key="$d/server.key") ;;
  none) ;;
  *) echo "unknown TLS kind $tls" >&2; exit 2 ;;
esac
[ "$(id -u)" = 0 ] && chown -R mysql "$d"
exec mariadbd --no-defaults --datadir="$d/data" --user="$user" --socket="$d/mysql.sock" --port="$port" \
  --bind-address=127.0.0.1,127.0.0.2 --pid-file="$d/mysqld.pid" --log-error="$d/error.log" \
  --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --skip-name-resolve --tmpdir="$d/tmp" --init-file="$d/init.sql" "${ssl[@]}"
