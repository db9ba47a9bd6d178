#!/usr/bin/env bash
# Runs every test. On a fresh Debian 12 machine it first installs what the build and the
# test peers need. Builds under AddressSanitizer + UndefinedBehaviorSanitizer and runs all
# tests; then builds the threaded code under ThreadSanitizer and runs the suites whose
# name ends in "Threads".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

. tools/deps.sh
kvor_install_packages

# Independent peers the tests compare against (npm, pinned by package-lock.json).
for peers in tools/tdsserver/peers tests/sqlserver/peers; do
  if [ -f "$peers/package-lock.json" ] && [ ! -f "$peers/node_modules/.package-lock.json" ]; then
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

jobs=$(nproc)
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKVOR_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKVOR_SANITIZE=thread >/dev/null
cmake --build build/tsan -j"$jobs"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
if ctest --test-dir build/tsan -N -R 'Threads\.' | grep -q 'Total Tests: [1-9]'; then
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 600 -R 'Threads\.'
fi

# The ASN.1 decoder and the TDS response path under libFuzzer, 60 s each side by side (clang;
# the corpus replays above run with g++).
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVOR_LIBFUZZER=ON \
  -DKVOR_WERROR=OFF -DKVOR_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzz_asn1 fuzz_tds_response
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
ctest --test-dir build/fuzz --output-on-failure -j2 -R 'Tds(ASN1|Response)FuzzBounded'
