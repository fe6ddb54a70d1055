#!/usr/bin/env bash
# tinyproxy on 127.0.0.1 in the foreground, with basic authentication.
# Usage: tinyproxy.sh DIR PORT USER PASSWORD   (log: DIR/tinyproxy.log)
set -euo pipefail
d=$1 port=$2 user=$3 pass=$4
mkdir -p "$d"
cat > "$d/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 60
LogFile "$d/tinyproxy.log"
LogLevel Connect
MaxClients 50
Allow 127.0.0.1
BasicAuth $user $pass
CONF
exec tinyproxy -d -c "$d/tinyproxy.conf"
