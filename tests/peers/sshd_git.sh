#!/usr/bin/env bash
# OpenSSH's sshd on 127.0.0.1 in the foreground for git over SSH, with its own
# configuration and host keys in DIR and one test user, quorvy-git, whose shell
# is git-shell and who signs in with the key DIR/client_ed25519. Repositories
# the user serves must belong to it (chown them before use).
# Usage: sshd_git.sh DIR PORT
# Safe to run again: the user, keys and files are only made when missing.
set -euo pipefail
d=$1 port=$2
mkdir -p "$d"
chmod 755 "$d"

for t in ed25519 ecdsa; do
  [[ -f "$d/host_$t" ]] || ssh-keygen -q -t "$t" -N '' -f "$d/host_$t" -C "quorvy-git-host-$t"
done
[[ -f "$d/client_ed25519" ]] || ssh-keygen -q -t ed25519 -N '' -f "$d/client_ed25519" -C quorvy-git

id quorvy-git >/dev/null 2>&1 || useradd -m -s /usr/bin/git-shell quorvy-git
usermod -s /usr/bin/git-shell quorvy-git
# A key user without a password still needs an unlocked account.
usermod -p '*' quorvy-git

mkdir -p "$d/authorized_keys"
cp "$d/client_ed25519.pub" "$d/authorized_keys/quorvy-git"
chmod 644 "$d/authorized_keys/quorvy-git"
chmod 755 "$d/authorized_keys"
mkdir -p /run/sshd
chmod 755 /run/sshd

{
  echo "Port $port"
  echo "ListenAddress 127.0.0.1"
  echo "HostKey $d/host_ed25519"
  echo "HostKey $d/host_ecdsa"
  echo "PidFile $d/sshd.pid"
  echo "AuthorizedKeysFile $d/authorized_keys/%u"
  echo "PasswordAuthentication no"
  echo "KbdInteractiveAuthentication no"
  echo "PubkeyAuthentication yes"
  echo "PermitRootLogin no"
  echo "UsePAM no"
  echo "StrictModes no"
  echo "MaxStartups 50"
  echo "LogLevel ERROR"
} > "$d/sshd_config"

exec /usr/sbin/sshd -D -e -f "$d/sshd_config"
