#!/usr/bin/env bash
# The team-file commands signed out, through quorvy-invoke: staging works
# without a session, every command that needs one refuses and touches nothing.
set -euo pipefail
tool=$1
home=$(mktemp -d)
tmp=$(mktemp -d)
trap 'rm -rf "$home" "$tmp"' EXIT
printf 'hello' > "$tmp/src.txt"
out=$(TMPDIR=$tmp "$tool" --home "$home" <<SCRIPT
{"cmd":"team_files_stage_begin","args":{"stageId":"s1","size":5}}
{"cmd":"team_files_stage_chunk","args":{"stageId":"s1","dataBase64":"aGVsbG8="}}
{"cmd":"team_files_stage_chunk","args":{"stageId":"s1","dataBase64":"aGk"}}
{"cmd":"team_files_stage_begin","args":{"stageId":"s1","size":-1}}
{"cmd":"team_files_upload","args":{"transferId":"t1","teamId":"team-1","stageId":"s1","name":"a.txt"}}
{"cmd":"team_files_stage_chunk","args":{"stageId":"s1","dataBase64":""}}
{"cmd":"team_files_upload","args":{"transferId":"t1","teamId":"team-1","path":"$tmp/src.txt","name":"a.txt"}}
{"cmd":"team_files_download","args":{"transferId":"t1","teamId":"team-1","versionId":"v1","targetPath":"$tmp/out"}}
{"cmd":"team_files_download","args":{"transferId":"t1","teamId":"team-1","versionId":"v1","targetPath":"$tmp/../out"}}
{"cmd":"team_files_download_bytes","args":{"transferId":"t1","teamId":"team/1","versionId":"v1","maxSize":1}}
{"cmd":"team_files_download_bytes","args":{"transferId":"t1","teamId":"team-1","versionId":"v1","maxSize":1}}
{"cmd":"team_files_discard_upload","args":{"teamId":"team-1","uploadId":"u1"}}
{"cmd":"team_files_cancel","args":{"transferId":"t1"}}
{"cmd":"team_files_set_bandwidth_limit","args":{"bytesPerSec":0}}
SCRIPT
)
# The palette index's worker reports its backfills whenever it gets there.
out=$(printf '%s\n' "$out" | grep -v '"event":"palette-index:')
signed_out='"ok":false,"error":"not_signed_in: sign in to use team files"}'
expected='{"type":"answer","cmd":"team_files_stage_begin","ok":true,"value":null}
{"type":"answer","cmd":"team_files_stage_chunk","ok":true,"value":null}
{"type":"answer","cmd":"team_files_stage_chunk","ok":false,"error":"invalid_chunk: not base64"}
NEGATIVE
{"type":"answer","cmd":"team_files_upload",'$signed_out'
{"type":"answer","cmd":"team_files_stage_chunk","ok":false,"error":"unknown_stage"}
{"type":"answer","cmd":"team_files_upload",'$signed_out'
{"type":"answer","cmd":"team_files_download",'$signed_out'
{"type":"answer","cmd":"team_files_download","ok":false,"error":"path must not contain \"..\""}
{"type":"answer","cmd":"team_files_download_bytes","ok":false,"error":"invalid_id: bad id"}
{"type":"answer","cmd":"team_files_download_bytes",'$signed_out'
{"type":"answer","cmd":"team_files_discard_upload",'$signed_out'
{"type":"answer","cmd":"team_files_cancel","ok":true,"value":false}
{"type":"answer","cmd":"team_files_set_bandwidth_limit","ok":true,"value":null}'
negative=$(printf '%s\n' "$out" | sed -n 4p)
case "$negative" in
  '{"type":"answer","cmd":"team_files_stage_begin","ok":false,"error":"invalid args `size`'*) expected=${expected/NEGATIVE/$negative} ;;
esac
if [ "$out" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$out") || true
  exit 1
fi
# Nothing written, the staged file gone, the source kept.
[ ! -e "$tmp/out" ] && [ ! -e "$tmp/quorvy-team-drop-s1.part" ] && [ "$(cat "$tmp/src.txt")" = hello ]
echo "team files signed out: passed"
