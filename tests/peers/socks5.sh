#!/usr/bin/env bash
# A SOCKS5 server (microsocks) on 127.0.0.1 with user name and password.
# Usage: socks5.sh PORT USER PASSWORD   (connections are logged on stdout)
set -euo pipefail
exec microsocks -i 127.0.0.1 -p "$1" -u "$2" -P "$3"
