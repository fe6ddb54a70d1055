#!/usr/bin/env bash
# The capture beside ansi2txt (Debian's colorized-logs) on the same 256 KB of
# coloured output. Usage: compare_capture.sh BUILD_DIR
set -euo pipefail
build=${1:-build/bench}
bench=$(find "$build" -type f -executable -name bench_mcp_terminal | head -1)
[[ -n "$bench" ]] || { echo "bench_mcp_terminal not built under $build"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --stream-out="$work/stream.txt"
echo "-- capture, 8 KB chunks"
"$bench" --benchmark_filter=Capture --benchmark_min_time=0.5
if command -v ansi2txt >/dev/null; then
  echo "-- ansi2txt, 20 runs on the same bytes"
  start=$(date +%s%N)
  for _ in $(seq 20); do ansi2txt <"$work/stream.txt" >/dev/null; done
  end=$(date +%s%N)
  echo "result $(( (end - start) / 20000 )) us ansi2txt"
else
  echo "ansi2txt not installed (package colorized-logs): comparison skipped"
fi
