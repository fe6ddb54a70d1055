#!/usr/bin/env bash
# agent_exec_run's worker beside plain `sh -c` under hyperfine: 200 MB of
# base64 output (150 MB of zeros encoded), and `true`. The floor reads the
# whole output through a pipe and keeps its last 512 KiB, the least a tracked
# process's output costs.
set -euo pipefail
build=${1:-build/bench}
summary="$(cd "$(dirname "$0")" && pwd)/../../scripts/bench-summary"
once="$(cd "$build" && pwd)/bench/agent_exec/agent_exec_once"
if ! command -v hyperfine >/dev/null; then
  echo "hyperfine not installed: agent_exec comparison skipped"
  exit 0
fi
big='head -c 157286400 /dev/zero | base64'
cd "$(mktemp -d)"
hyperfine --warmup 1 --runs 10 -N --export-json big.json \
  -n "agent_exec_run: 200 MB base64" "$once '$big'" \
  -n "sh -c: 200 MB base64" "sh -c '$big'" \
  -n "floor: 200 MB base64 | tail -c 524288" "sh -c '$big | tail -c 524288'"
python3 "$summary" --hyperfine big.json
hyperfine --warmup 5 --runs 50 -N --export-json true.json \
  -n "agent_exec_run: true" "$once true" \
  -n "sh -c: true" "sh -c true"
python3 "$summary" --hyperfine true.json
