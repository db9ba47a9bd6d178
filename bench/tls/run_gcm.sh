#!/bin/sh
# AES-128-GCM on full 16 KB records, side by side in one run: the record layer (seal and
# open, TLS 1.2), the cipher object alone, Nettle's gcm_aes128 called directly, and
# `openssl speed -evp aes-128-gcm`; each as a share of openssl's rate.
#   bench/tls/run_gcm.sh BUILD_DIR   (a -DKVOR_BENCH=ON build, e.g. build/bench)
set -e
bench=${1:-build/bench}/bench/tls/TdsTLSRecordBench
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$("$bench" --benchmark_filter='(tls:12/bytes:16384|Gcm.*/bytes:16384)$' --benchmark_min_time=2 \
  --benchmark_format=csv 2>/dev/null | grep '^"BM_')
openssl=$(openssl speed -seconds 3 -evp aes-128-gcm -bytes 16384 2>/dev/null | awk '/^AES-128-GCM/ {sub("k","",$2); print $2 * 1000}')
echo "$ours" | awk -F, -v o="$openssl" '{gsub("\"","",$1); printf "%-40s %8.0f MB/s  %.2fx openssl\n", $1, $6 / 1e6, $6 / o}'
echo "openssl speed -evp aes-128-gcm (16384 bytes): $(echo "$openssl" | awk '{printf "%.0f", $1 / 1e6}') MB/s"
