#!/usr/bin/env bash
# OpenSSH's sshd on 127.0.0.1 in the foreground, with its own configuration and
# host keys in DIR, and two test users: quorvy-pw (password "pw-secret") and
# quorvy-key (the key DIR/client_ed25519, also DIR/client_rsa.pem in PEM form).
# Usage: sshd.sh DIR PORT [HOSTKEYTYPE...]   types: ed25519 ecdsa rsa (default all)
# SFTP_SUBSYSTEM, when set, is the command of the sftp subsystem (default internal-sftp).
# FORCE_COMMAND, when set, is run for every session instead of what it asked for.
# Safe to run again: users, keys and files are only made when missing.
set -euo pipefail
d=$1 port=$2
shift 2
types=("$@")
((${#types[@]})) || types=(ed25519 ecdsa rsa)
mkdir -p "$d"
chmod 755 "$d"

for t in ed25519 ecdsa rsa; do
  [[ -f "$d/host_$t" ]] || ssh-keygen -q -t "$t" -N '' -f "$d/host_$t" -C "quorvy-test-host-$t"
done
[[ -f "$d/client_ed25519" ]] || ssh-keygen -q -t ed25519 -N '' -f "$d/client_ed25519" -C quorvy-key
[[ -f "$d/client_rsa.pem" ]] || ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$d/client_rsa.pem" -C quorvy-key-rsa

for u in quorvy-pw quorvy-key; do
  id "$u" >/dev/null 2>&1 || useradd -m -s /bin/bash "$u"
done
echo 'quorvy-pw:pw-secret' | chpasswd
# A key user without a password still needs an unlocked account.
usermod -p '*' quorvy-key

mkdir -p "$d/authorized_keys"
cat "$d/client_ed25519.pub" "$d/client_rsa.pem.pub" > "$d/authorized_keys/quorvy-key"
chmod 644 "$d/authorized_keys/quorvy-key"
chmod 755 "$d/authorized_keys"
mkdir -p /run/sshd
chmod 755 /run/sshd

{
  echo "Port $port"
  echo "ListenAddress 127.0.0.1"
  for t in "${types[@]}"; do echo "HostKey $d/host_$t"; done
  echo "PidFile $d/sshd.pid"
  echo "AuthorizedKeysFile $d/authorized_keys/%u"
  echo "PasswordAuthentication yes"
  echo "KbdInteractiveAuthentication no"
  echo "PubkeyAuthentication yes"
  # libssh2 1.10 signs and checks RSA with SHA-1 only.
  echo "HostKeyAlgorithms +ssh-rsa"
  echo "PubkeyAcceptedAlgorithms +ssh-rsa"
  echo "PermitRootLogin no"
  echo "UsePAM no"
  echo "StrictModes no"
  echo "MaxStartups 50"
  echo "MaxSessions 50"
  echo "LogLevel ERROR"
  echo "Subsystem sftp ${SFTP_SUBSYSTEM:-internal-sftp}"
  [[ -z "${FORCE_COMMAND:-}" ]] || echo "ForceCommand $FORCE_COMMAND"
} > "$d/sshd_config"

exec /usr/sbin/sshd -D -e -f "$d/sshd_config"
