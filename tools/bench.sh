#!/usr/bin/env bash
# Builds the benchmarks (Release, -O2, in build/bench) and runs them all: fetch of 1,000,000
# rows x 10 columns through the library, FreeTDS (db-lib) and tedious beside the socket floor,
# decoding the same response from memory (Google Benchmark), array DML and logins with and
# without pooling. Prints tables of medians. Options go to bench/run_bench.py (--runs N,
# --rows N, --insert-rows N, --logins N, --dump-runs N).
set -euo pipefail
cd "$(dirname "$0")/.."

. tools/deps.sh
kvor_install_packages
peers=tools/tdsserver/peers
if [ ! -f "$peers/node_modules/.package-lock.json" ]; then
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
fi

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DKVOR_BENCH=ON -DKVOR_TESTS=OFF -DKVOR_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j3

response=$build/fetch-response.tds
python3 bench/run_bench.py "$build" --response-file "$response" "$@"
echo
echo "AES-128-GCM on 16 KB records beside openssl speed:"
bench/tls/run_gcm.sh "$build"
echo
echo "decode only (the fetch response from memory through the token loop into values, and through a record set into records):"
KVOR_BENCH_RESPONSE=$response "$build/bench/TdsDecodeBench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'Benchmark|median'
