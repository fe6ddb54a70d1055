#!/usr/bin/env bash
# nginx on 127.0.0.1 in the foreground: plain HTTP/1.1, HTTPS with HTTP/2, a
# vhost that requires a client certificate of the test CA, and an HTTPS vhost
# that speaks HTTP/1.1 only. Certificates from make_test_ca.sh are in DIR;
# static files are served from DIR/www.
# Usage: nginx.sh DIR HTTP_PORT H2_PORT MTLS_PORT H1TLS_PORT
set -euo pipefail
d=$1 http=$2 h2=$3 mtls=$4 h1=$5
mkdir -p "$d/www" "$d/tmp"
{
  if [ "$(id -u)" = 0 ]; then echo "user root;"; fi
  cat <<CONF
worker_processes 1;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 256; }
http {
  access_log $d/access.log;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  types { text/plain txt; application/octet-stream bin; }
  default_type application/octet-stream;
  ssl_certificate $d/server.pem;
  ssl_certificate_key $d/server.key;
  server { listen 127.0.0.1:$http; include $d/locations.conf; }
  server { listen 127.0.0.1:$h2 ssl http2; include $d/locations.conf; }
  server { listen 127.0.0.1:$h1 ssl; include $d/locations.conf; }
  server {
    listen 127.0.0.1:$mtls ssl;
    ssl_client_certificate $d/ca.pem;
    ssl_verify_client on;
    location / { return 200 "client=\$ssl_client_s_dn\n"; }
  }
}
CONF
} > "$d/nginx.conf"
cat > "$d/locations.conf" <<CONF
root $d/www;
location = /proto { return 200 "\$server_protocol \$request_method \$scheme\n"; }
CONF
exec nginx -e "$d/error.log" -p "$d" -c "$d/nginx.conf" -g "daemon off;"
