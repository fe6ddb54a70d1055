#!/usr/bin/env bash
# The settings page's commands through quorvy-invoke, whose native dialogs
# answer as dismissed: the view without a file, a declined warning and a
# cancelled picker changing nothing, the activity on a fresh start, a change
# report, and the bridge commands of a build without a bridge digest.
set -euo pipefail
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
raw=$("$tool" --home "$home" <<'SCRIPT' | grep -v '"event":"palette-index:'
{"cmd":"mcp_settings_get"}
{"cmd":"mcp_attachment_any_folder_set","args":{"enabled":false}}
{"cmd":"mcp_attachment_any_folder_set","args":{"enabled":true}}
{"cmd":"mcp_attachment_folder_add"}
{"cmd":"mcp_activity"}
{"cmd":"mcp_notify_changed","args":{"surface":"documents","origin":"page"}}
{"cmd":"mcp_bridge_status"}
SCRIPT
)
# The declined warning is the one dialog the script meets; the answers follow without it.
out=$(printf '%s\n' "$raw" | grep -v '^{"type":"dialog"')
dialogs=$(printf '%s\n' "$raw" | grep -c '^{"type":"dialog","kind":"warning","title":"Allow attachments from any folder?"' || true)
line() { printf '%s\n' "$out" | sed -n "$1p"; }
fail() { echo "$1"; printf '%s\n' "$out" | cut -c1-400; exit 1; }
view=$(line 1)
python3 - "$view" <<'PY' || fail "the view without a file"
import json, sys
v = json.loads(sys.argv[1])["value"]
assert v["availableSurfaces"] == ["documents", "memory", "boards", "calendar", "collections", "terminal", "graph",
                                  "attachments", "browser", "artifacts", "drive", "drive_trash", "drive_share",
                                  "schedules", "agents", "screen"], v["availableSurfaces"]
assert len(v["tools"]) == 115
assert list(v) == ["enabled", "port", "hasToken", "tokenCreatedAt", "destructive", "capabilities", "availableSurfaces",
                   "attachmentFolders", "attachmentAnyFolder", "disabledTools", "tools", "screenDecided"], list(v)
assert (v["port"], v["hasToken"], v["attachmentAnyFolder"]) == (8762, False, True)
PY
[ "$dialogs" = 1 ] || fail "the warning was asked $dialogs times"
for n in 2 3 4; do
  case "$(line $n)" in *'"attachmentAnyFolder":false'*) ;; *) fail "line $n: the switch did not stay off" ;; esac
done
[ "$(line 5)" = '{"type":"answer","cmd":"mcp_activity","ok":true,"value":[]}' ] || fail "activity"
[ "$(line 6)" = '{"type":"answer","cmd":"mcp_notify_changed","ok":true,"value":null}' ] || fail "notify"
bridge="$home/.local/share/com.quorvy.app/mcp-bridge/quorvy-mcp-bridge"
case "$(line 7)" in
  '{"type":"answer","cmd":"mcp_bridge_status","ok":true,"value":{"state":"not_installed","path":"'"$bridge"'","installedVersion":null,"appVersion":'*) ;;
  *) fail "bridge status" ;;
esac
echo ok
