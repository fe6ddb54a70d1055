#!/usr/bin/env bash
# quorvy-invoke end to end: a script in, the documented JSON lines out.
set -euo pipefail
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$("$tool" --home "$home" <<'SCRIPT'
# comments and blank lines are skipped

{"cmd":"set_close_to_tray","args":{"enabled":false}}
{"cmd":"set_close_to_tray","args":{}}
{"cmd":"Set_close_to_tray","args":{"enabled":true}}
{"cmd":"set_close_to_tray","args":{"enabled":true},"origin":"https://example.com"}
{"cmd":"set_close_to_tray","bytes":"raw"}
{"cmd":"deep_link_take_pending"}
not json
{"wait":"never-sent","timeoutMs":50}
SCRIPT
)
expected='{"type":"answer","cmd":"set_close_to_tray","ok":true,"value":null}
{"type":"answer","cmd":"set_close_to_tray","ok":false,"error":"invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key enabled"}
{"type":"answer","cmd":"Set_close_to_tray","ok":false,"error":"Command Set_close_to_tray not found"}
{"type":"answer","cmd":"set_close_to_tray","ok":false,"error":"Command set_close_to_tray not allowed by ACL"}
{"type":"answer","cmd":"set_close_to_tray","ok":false,"error":"invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray expected a value for key enabled but the IPC call used a bytes payload"}
{"type":"answer","cmd":"deep_link_take_pending","ok":true,"value":[]}
{"type":"script_error","line":9,"error":"not a JSON object"}
{"type":"timeout","event":"never-sent"}'
if [ "$out" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$out") || true
  exit 1
fi
echo "quorvy-invoke: 1 passed, 0 failed"
