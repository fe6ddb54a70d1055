#!/usr/bin/env bash
# pure-ftpd on 127.0.0.1 in the foreground with one virtual user, quorvy
# (password "pure-secret"), whose home is DIR/root; its user database is in DIR.
# Usage: pure_ftpd.sh DIR PORT
set -euo pipefail
d=$1 port=$2
prefix=/opt/quorvy-deps/pure-ftpd-1.0.50/usr
mkdir -p "$d/root"
chmod 755 "$d"
chown nobody:nogroup "$d/root"
rm -f "$d/pureftpd.passwd" "$d/pureftpd.pdb"
printf 'pure-secret\npure-secret\n' |
  "$prefix/bin/pure-pw" useradd quorvy -u nobody -g nogroup -d "$d/root" -f "$d/pureftpd.passwd" >/dev/null
"$prefix/bin/pure-pw" mkdb "$d/pureftpd.pdb" -f "$d/pureftpd.passwd"
# -E no anonymous logins, -H no reverse look-ups, -A chroot everyone.
exec "$prefix/sbin/pure-ftpd" -S "127.0.0.1,$port" -l "puredb:$d/pureftpd.pdb" -E -H -A
