#!/usr/bin/env bash
# Start-up removes the prompt files an earlier run left behind, and nothing else.
set -euo pipefail
tool=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
prompts="$home/.local/share/com.quorvy.app/cli-prompts"
mkdir -p "$prompts/sub.txt"
for f in 0b7e7a36-3f7b-4c1e-9d2a-5a6b7c8d9e0f.txt a.TXT a.json; do echo x > "$prompts/$f"; done
"$tool" --home "$home" < /dev/null > /dev/null
[ ! -e "$prompts/0b7e7a36-3f7b-4c1e-9d2a-5a6b7c8d9e0f.txt" ] || { echo "the leftover prompt file is still there"; exit 1; }
for f in a.TXT a.json sub.txt; do [ -e "$prompts/$f" ] || { echo "$f was removed"; exit 1; }; done
