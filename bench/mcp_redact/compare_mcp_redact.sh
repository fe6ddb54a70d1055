#!/usr/bin/env bash
# Sets the credential scrub beside Python's re running the same five stages on
# the same 1 MiB of mixed log and JSON text, after checking that both give the
# same bytes. Usage: compare_mcp_redact.sh BUILD_DIR
set -euo pipefail
build=${1:-build/bench}
here=$(cd "$(dirname "$0")" && pwd)
bench=$(find "$build" -type f -executable -name bench_mcp_redact | head -1)
[[ -n "$bench" ]] || { echo "bench_mcp_redact not built under $build"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --corpus-out="$work/corpus.txt" --scrubbed-out="$work/scrubbed.txt"
python3 "$here/scrub_stages.py" check "$work/corpus.txt" "$work/scrubbed.txt"
echo "-- scrub of 1 MiB: RE2 (this program) vs Python re"
"$bench" --benchmark_filter='BM_Scrub(1MiB|All1MiB|Clean1MiB)' --benchmark_min_time=0.5
python3 "$here/scrub_stages.py" bench "$work/corpus.txt" 5
