#!/usr/bin/env bash
# The drive set-up commands signed out, through quorvy-invoke on the headless
# back end: folders are placed and moved (also from ext4 to tmpfs), bad input
# is refused, no worker runs, the settings file and the bookmark follow.
set -euo pipefail
tool=$1
home=$(mktemp -d)
shm=$(mktemp -d /dev/shm/quorvy-drive-invoke-XXXXXX)
trap 'rm -rf "$home" "$shm"' EXIT
mkdir -p "$home/full/Design" "$home/notes" "$home/Quorvy Drive/Lost access/Old"
echo x > "$home/full/Design/keep.txt"
echo x > "$home/a-file"
drive="$home/Quorvy Drive"
out=$("$tool" --home "$home" <<SCRIPT
{"cmd":"team_drive_enable","args":{"teamId":"bad.id","teamName":"X","userLabel":"ann","enabled":true}}
{"cmd":"team_drive_enable","args":{"teamId":"t1","teamName":"Design","userLabel":"ann","enabled":true}}
{"cmd":"team_drive_enable","args":{"teamId":"t2","teamName":"Sales","userLabel":"ann","enabled":false}}
{"cmd":"team_drive_locate","args":{"teamId":"t2","folder":"$home/a-file"}}
{"cmd":"team_drive_locate","args":{"teamId":"t2","folder":"$drive/Teams/Design"}}
{"cmd":"team_drive_locate","args":{"teamId":"t2","folder":"$drive/Lost access/Old"}}
{"cmd":"team_drive_set_excluded","args":{"teamId":"t1","excluded":["n1","a/b"]}}
{"cmd":"team_drive_set_excluded","args":{"teamId":"t1","excluded":["n2","n1","n2"]}}
{"cmd":"team_drive_move","args":{"teamId":"t2","location":"$home/notes"}}
{"cmd":"team_drive_move","args":{"teamId":"t1","location":"$home/full"}}
{"cmd":"team_drive_move","args":{"teamId":"t1","location":"$drive/My files"}}
{"cmd":"team_drive_move","args":{"teamId":"t1","location":"$home/.cache/com.quorvy.app"}}
{"cmd":"team_drive_move","args":{"teamId":"t1","location":"$drive"}}
{"cmd":"team_drive_move","args":{"teamId":"t1","location":"$shm"}}
SCRIPT
)
/usr/bin/python3 - "$home" "$shm" "$out" <<'PY'
import json, os, sys
home, shm, out = sys.argv[1], sys.argv[2], sys.argv[3]
drive = home + "/Quorvy Drive"
lines = [json.loads(l) for l in out.splitlines()]
answers = [l for l in lines if l["type"] == "answer"]
got = [a.get("value") if a["ok"] else "ERR " + a["error"] for a in answers]
want = [
    "ERR invalid_team_id",
    {"root": drive + "/Teams/Design"},
    {"root": None},
    "ERR not_a_folder",
    "ERR invalid_location: overlaps_team",
    "ERR invalid_location: lost_access",
    "ERR invalid_node_id",
    {"status": "done"},
    "ERR not_enabled",
    "ERR target_not_empty",
    "ERR invalid_location: my_files",
    "ERR invalid_location: app_data",
    {"root": drive + "/Teams/Design"},
    {"root": shm + "/Design"},
]
assert got == want, "\n".join(map(str, got))
# Signed out: statuses are published, and no team runs.
states = {(e["payload"]["teamId"], e["payload"]["state"]) for e in lines
          if e["type"] == "event" and e["event"] == "team_drive:status"}
assert states == {("t1", "off"), ("t2", "off")}, states
assert os.path.isdir(shm + "/Design") and not os.path.exists(drive + "/Teams/Design")
assert open(home + "/full/Design/keep.txt").read() == "x\n"
settings = json.load(open(home + "/.local/share/com.quorvy.app/users/_local/team-drive/settings.json"))
assert settings["userLabel"] == "ann"
moved = os.stat(shm + "/Design")
assert settings["teams"]["t1"] == {"teamName": "Design", "enabled": True, "root": shm + "/Design",
                                   "personal": False, "excluded": ["n1", "n2"],
                                   "rootCheck": {"path": shm + "/Design", "dev": moved.st_dev,
                                                 "ino": moved.st_ino}}, settings
assert settings["teams"]["t2"]["root"] is None
bookmark = open(home + "/.config/gtk-3.0/bookmarks").read()
assert bookmark == "file://" + shm + "/Design Quorvy Drive\n", bookmark
PY
echo "team drive set-up commands: passed"
