#!/usr/bin/env bash
# vsftpd on 127.0.0.1 in the foreground, its configuration in DIR, serving the
# folder DIR/root to the user quorvy-ftp (password "ftp-secret").
# Usage: vsftpd.sh DIR PORT [plain|tls]
#   tls: explicit TLS required for logins and data, with the certificate of a
#   throwaway CA (DIR/ca.pem, from make_test_ca.sh) for localhost and 127.0.0.1.
set -euo pipefail
d=$1 port=$2 mode=${3:-plain}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$d/root" "$d/empty"
chmod 755 "$d" "$d/empty"

id quorvy-ftp >/dev/null 2>&1 || useradd -M -d / -s /bin/bash quorvy-ftp
usermod -d / quorvy-ftp
echo 'quorvy-ftp:ftp-secret' | chpasswd
chown quorvy-ftp: "$d/root"

{
  echo "listen=YES"
  echo "listen_ipv6=NO"
  echo "listen_address=127.0.0.1"
  echo "listen_port=$port"
  echo "background=NO"
  echo "anonymous_enable=NO"
  echo "local_enable=YES"
  echo "write_enable=YES"
  echo "local_umask=022"
  echo "file_open_mode=0644"
  echo "local_root=$d/root"
  echo "check_shell=NO"
  echo "userlist_enable=NO"
  echo "pam_service_name=vsftpd"
  echo "secure_chroot_dir=$d/empty"
  echo "seccomp_sandbox=NO"
  echo "isolate=NO"
  echo "isolate_network=NO"
  echo "use_localtime=NO"
  echo "xferlog_enable=NO"
  echo "vsftpd_log_file=$d/vsftpd.log"
  echo "pasv_enable=YES"
  echo "port_enable=NO"
  if [[ $mode == tls ]]; then
    [[ -f "$d/server.pem" ]] || bash "$here/make_test_ca.sh" "$d"
    echo "ssl_enable=YES"
    echo "rsa_cert_file=$d/server.pem"
    echo "rsa_private_key_file=$d/server.key"
    echo "allow_anon_ssl=NO"
    echo "force_local_logins_ssl=YES"
    echo "force_local_data_ssl=YES"
    echo "require_ssl_reuse=YES"
    echo "ssl_ciphers=HIGH"
  fi
} > "$d/vsftpd.conf"

exec /usr/sbin/vsftpd "$d/vsftpd.conf"
