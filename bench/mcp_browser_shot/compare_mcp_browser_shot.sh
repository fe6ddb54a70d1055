#!/usr/bin/env bash
# Sets the screenshot join (8 tiles of 1280x2000 decoded, stacked and written
# as one JPEG at quality 82) beside ImageMagick's `convert -append -quality 82`
# on the same tiles, after checking that both pictures are 1280x16000.
# Usage: compare_mcp_browser_shot.sh BUILD_DIR
set -euo pipefail
build=${1:-build/bench}
bench=$(find "$build" -type f -executable -name bench_mcp_browser_shot | head -1)
[[ -n "$bench" ]] || { echo "bench_mcp_browser_shot not built under $build"; exit 1; }
convert=/usr/bin/convert
identify=/usr/bin/identify
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --tiles-out="$work"
tiles=("$work"/tile-{0..7}.jpg)
"$convert" "${tiles[@]}" -append -quality 82 "$work/im.jpg"
for f in joined im; do
  size=$("$identify" -format '%w %h' "$work/$f.jpg")
  [[ $size == "1280 16000" ]] || { echo "$f.jpg is $size, not 1280 16000"; exit 1; }
done
echo "-- join of 8 tiles of 1280x2000: this program"
"$bench" --benchmark_filter='BM_Stitch8Tiles' --benchmark_min_time=2
echo "-- the same with ImageMagick: convert -append -quality 82 (5 runs)"
start=$(date +%s%N)
for _ in 1 2 3 4 5; do "$convert" "${tiles[@]}" -append -quality 82 "$work/im.jpg"; done
end=$(date +%s%N)
echo "convert -append: $(( (end - start) / 5000000 )) ms per join"
echo "result $(( (end - start) / 5000000 )) ms convert -append"
