#!/usr/bin/env bash
# The server control commands through quorvy-invoke, with a real account
# database: a signed-out start, then a signed-in account's refusals, its token
# and the settings file the token lands in.
set -euo pipefail
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
data="$home/.local/share/com.quorvy.app"

signed_out=$(printf '%s\n' '{"cmd":"mcp_start"}' '{"cmd":"mcp_status"}' | "$tool" --home "$home" | grep -v '"event":"palette-index:')
expected='{"type":"answer","cmd":"mcp_start","ok":false,"error":"Sign in to Quorvy to use the MCP server."}
{"type":"answer","cmd":"mcp_status","ok":true,"value":{"running":false,"port":null,"lastError":"Sign in to Quorvy to use the MCP server.","endpoint":null,"lastAgentAt":null,"lastRejectedAt":null}}'
[ "$signed_out" = "$expected" ] || { diff <(echo "$expected") <(echo "$signed_out"); exit 1; }

# The account u1 opens at start-up: its database exists and the device names it.
mkdir -p "$data/users/u1"
: > "$data/users/u1/quorvy.db"
printf '{"lastUserId":"u1"}' > "$data/device.json"
out=$("$tool" --home "$home" <<'SCRIPT'
{"cmd":"mcp_start"}
{"cmd":"mcp_set_sign_in_required","args":{"required":true}}
{"cmd":"mcp_start"}
{"cmd":"mcp_set_sign_in_required","args":{"required":false}}
{"cmd":"mcp_generate_token"}
SCRIPT
)
# The palette index's worker reports its backfills whenever it gets there.
out=$(printf '%s\n' "$out" | grep -v '"event":"palette-index:')
expected='{"type":"answer","cmd":"mcp_start","ok":false,"error":"Generate an access token before starting the MCP server."}
{"type":"answer","cmd":"mcp_set_sign_in_required","ok":true,"value":{"running":false,"port":null,"lastError":"Generate an access token before starting the MCP server.","endpoint":null,"lastAgentAt":null,"lastRejectedAt":null}}
{"type":"answer","cmd":"mcp_start","ok":false,"error":"Sign in to Quorvy: the app has been offline for more than 14 days, so the account must be confirmed again."}
{"type":"answer","cmd":"mcp_set_sign_in_required","ok":true,"value":{"running":false,"port":null,"lastError":"Sign in to Quorvy: the app has been offline for more than 14 days, so the account must be confirmed again.","endpoint":null,"lastAgentAt":null,"lastRejectedAt":null}}'
head=$(printf '%s\n' "$out" | head -4)
[ "$head" = "$expected" ] || { diff <(echo "$expected") <(echo "$head"); exit 1; }
token=$(printf '%s\n' "$out" | sed -n 5p | sed -n 's/^{"type":"answer","cmd":"mcp_generate_token","ok":true,"value":"\([0-9a-f]\{64\}\)"}$/\1/p')
[ -n "$token" ] || { echo "no token in: $(printf '%s\n' "$out" | sed -n 5p)"; exit 1; }

settings="$data/users/u1/mcp/settings.json"
[ "$(stat -c %a "$settings")" = 600 ] || { echo "settings.json mode $(stat -c %a "$settings")"; exit 1; }
[ "$(ls -A "$data/users/u1/mcp")" = settings.json ] || { echo "left beside it: $(ls -A "$data/users/u1/mcp")"; exit 1; }
hash=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
grep -q "\"tokenHash\": \"$hash\"" "$settings" || { echo "tokenHash is not the token's SHA-256"; cat "$settings"; exit 1; }
if grep -q "$token" "$settings"; then echo "the token itself was stored"; exit 1; fi
echo ok
