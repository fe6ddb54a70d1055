#!/usr/bin/env bash
# The one-shot summary of 512 KiB of stream-JSON beside
# jq -c 'select(.type=="result")' on the same file, after checking that both
# find the same result line. Usage: compare_agent_summary.sh BUILD_DIR
set -euo pipefail
build=${1:-build/bench}
once=$(find "$build" -type f -executable -name agent_summary_once | head -1)
[[ -n "$once" ]] || { echo "agent_summary_once not built under $build"; exit 1; }
command -v jq >/dev/null || { echo "jq not installed: agent summary comparison skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$once" --corpus-out="$work/stream.jsonl"
ours=$("$once" "$work/stream.jsonl" | jq -r .result)
# jq stops at the stray plain lines; -R with fromjson? skips them as the summary does.
theirs=$(jq -cR 'fromjson? | select(.type=="result")' "$work/stream.jsonl" | tail -1 | jq -r .result)
[[ "$ours" == "$theirs" ]] || { echo "results differ: '$ours' vs '$theirs'"; exit 1; }
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs 20 -N --export-json "$work/times.json" \
    -n "summarize (this program)" "$once $work/stream.jsonl" \
    -n "jq select(.type==\"result\")" "jq -cR 'fromjson? | select(.type==\"result\")' $work/stream.jsonl"
  python3 "$(dirname "$0")/../../scripts/bench-summary" --hyperfine "$work/times.json"
else
  time "$once" "$work/stream.jsonl" >/dev/null
  time jq -cR 'fromjson? | select(.type=="result")' "$work/stream.jsonl" >/dev/null
fi
