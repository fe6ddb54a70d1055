#!/usr/bin/env bash
# The commands of the areas this system does not provide, through
# quorvy-invoke: each answers its refusal, whatever its arguments.
set -euo pipefail
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
passkeys="passkey_delete passkey_import passkey_list_for_item passkey_rename"
runs="run_config_load run_config_resolve_cwd run_config_save run_free_port run_port_override run_port_ready
  run_preview_open tunnel_close tunnel_open tunnel_status"
doctor="run_doctor_check run_env_copy run_file_read run_file_write"
script=""
expected=""
add() {
  for cmd in $1; do
    script+="{\"cmd\":\"$cmd\",\"args\":{\"id\":\"x\",\"path\":\"/etc/passwd\"}}"$'\n'
    expected+="{\"type\":\"answer\",\"cmd\":\"$cmd\",\"ok\":false,\"error\":\"not_available: the command $cmd belongs to $2, which this system does not provide\"}"$'\n'
  done
}
add "$passkeys" "Passkeys"
add "$runs" "Run configurations, previews and tunnels"
add "$doctor" "Run doctor"
out=$(printf '%s' "$script" | "$tool" --home "$home" | grep -v '"event":"palette-index:')
if [ "$out" != "${expected%$'\n'}" ]; then
  diff <(printf '%s' "$expected") <(echo "$out") || true
  exit 1
fi
