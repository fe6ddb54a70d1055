#!/usr/bin/env bash
# Sets the vault core beside the tools users know: Argon2id against Debian's
# argon2 program (time and peak memory) and sealing against `openssl speed`.
# Usage: compare_vault_core.sh BUILD_DIR
set -euo pipefail
build=${1:-build/bench}
bench=$(find "$build" -type f -executable -name bench_vault_core | head -1)
[[ -n "$bench" ]] || { echo "bench_vault_core not built under $build"; exit 1; }

# Peak resident memory (MiB) and wall time (ms) of one child command "$@" (after
# the label $1), then a result line for scripts/bench-summary.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[2:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               input=b"a typical master passphrase")
ms = (time.monotonic() - start) * 1000
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{ms:9.1f} ms  {rss:7.1f} MiB peak")
print(f"result {ms:.1f} ms {sys.argv[1]}")
PY
}

echo "-- Argon2id: derive_kek vs the argon2 program (one derivation each, process total)"
for cost in "19456 1 ProbeCost" "65536 3 64MiB"; do
  read -r m t name <<<"$cost"
  printf '%-28s' "derive_kek m=$m t=$t:"
  measure "derive_kek m=$m t=$t" "$bench" --benchmark_filter="BM_DeriveKek${name}\$" --benchmark_min_time=0.000001
  if command -v argon2 >/dev/null; then
    printf '%-28s' "argon2 -id m=$m t=$t:"
    # The argon2 program takes the memory as a power of two (-m) or in KiB (-k).
    measure "argon2 -id m=$m t=$t" argon2 qvbenchsalt0001 -id -t "$t" -k "$m" -p 1 -l 32 -r
  fi
done
"$bench" --benchmark_filter='BM_DeriveKek' --benchmark_counters_tabular=true

echo "-- AES-256-GCM: seal_json / decrypt_blob vs openssl speed"
"$bench" --benchmark_filter='BM_(SealJson|SealFloor|DecryptBlob)'
if command -v openssl >/dev/null; then
  for size in 1024 4096 16384 65536; do
    line=$(openssl speed -evp aes-256-gcm -seconds 1 -bytes "$size" 2>/dev/null | tail -1)
    echo "$line"
    # The figure is in 1000s of bytes per second.
    kbytes=$(awk '{ sub(/k$/, "", $NF); print $NF }' <<<"$line")
    echo "result $(awk -v k="$kbytes" 'BEGIN { printf "%.1f", k / 1000 }') MB/s openssl speed aes-256-gcm $size"
  done
fi
