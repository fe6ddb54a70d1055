#!/usr/bin/env bash
# quorvy-invoke end to end: a script in, the documented JSON lines out.
set -euo pipefail
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
deep="{\"cmd\":\"set_close_to_tray\",\"args\":$(printf '[%.0s' $(seq 5000))$(printf ']%.0s' $(seq 5000))}"
out=$({ cat <<'SCRIPT'
# comments and blank lines are skipped

{"cmd":"set_close_to_tray","args":{"enabled":false}}
{"cmd":"set_close_to_tray","args":{}}
{"cmd":"Set_close_to_tray","args":{"enabled":true}}
{"cmd":"set_close_to_tray","args":{"enabled":true},"origin":"https://example.com"}
{"cmd":"set_close_to_tray","bytes":"raw"}
{"cmd":"set_close_to_tray","bytesBase64":"/w=="}
{"cmd":"set_close_to_tray","bytesBase64":"not base64"}
{"cmd":"deep_link_take_pending"}
not json
{"wait":"never-sent","timeoutMs":50}
SCRIPT
echo "$deep"; } | "$tool" --home "$home")
# The palette index's worker reports its backfills whenever it gets there.
out=$(printf '%s\n' "$out" | grep -v '"event":"palette-index:')
expected='{"type":"answer","cmd":"set_close_to_tray","ok":true,"value":null}
{"type":"answer","cmd":"set_close_to_tray","ok":false,"error":"invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key enabled"}
{"type":"answer","cmd":"Set_close_to_tray","ok":false,"error":"Command Set_close_to_tray not found"}
{"type":"answer","cmd":"set_close_to_tray","ok":false,"error":"Command set_close_to_tray not allowed by ACL"}
{"type":"answer","cmd":"set_close_to_tray","ok":false,"error":"invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray expected a value for key enabled but the IPC call used a bytes payload"}
{"type":"answer","cmd":"set_close_to_tray","ok":false,"error":"invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray expected a value for key enabled but the IPC call used a bytes payload"}
BASE64_ERROR
{"type":"answer","cmd":"deep_link_take_pending","ok":true,"value":[]}
{"type":"script_error","line":11,"error":"not a JSON object"}
{"type":"timeout","event":"never-sent"}
{"type":"script_error","line":13,"error":"not a JSON object: JSON nested deeper than 256 levels"}'
base64_error=$(printf '%s\n' "$out" | sed -n 7p)
case "$base64_error" in
  '{"type":"script_error","line":9,"error":"bytesBase64: '*) expected=${expected/BASE64_ERROR/$base64_error} ;;
esac
if [ "$out" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$out") || true
  exit 1
fi

# An event holding bytes that are not UTF-8 (a link from the command line) prints with U+FFFD.
links=$(printf '{"wait":"share-link-opened","timeoutMs":5000}\n' | "$tool" --home "$home" --arg $'quorvy://share/a\xffb')
if [ "$links" != $'{"type":"event","event":"share-link-opened","payload":"a\xef\xbf\xbdb"}' ]; then
  echo "no replaced byte in: $links"
  exit 1
fi
echo "quorvy-invoke: 2 passed, 0 failed"
