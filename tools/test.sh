#!/usr/bin/env bash
# Runs every test. On a fresh Debian 12 machine it first installs what the build and the
# test peers need. Builds under AddressSanitizer + UndefinedBehaviorSanitizer and runs all
# tests; then builds the threaded code under ThreadSanitizer and runs the suites whose
# name ends in "Threads"; then builds RelWithDebInfo without sanitizers, runs the suites again,
# installs it and builds and runs examples/consumer against the installed library.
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

# The tests run the python3 on PATH; apt's python3-cryptography belongs to /usr/bin/python3.
if ! python3 -c 'import cryptography' 2>/dev/null && /usr/bin/python3 -c 'import cryptography' 2>/dev/null; then
  mkdir -p build/python
  ln -sf /usr/bin/python3 build/python/python3
  export PATH="$root/build/python:$PATH"
fi
# Every peer is installed now: a test that misses one fails instead of skipping.
export KVOR_REQUIRE_PEERS=1

jobs=$(nproc)
common=(-DPython3_EXECUTABLE="$(command -v python3)")
if command -v ccache >/dev/null 2>&1; then
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKVOR_SANITIZE=address,undefined "${common[@]}" >/dev/null
cmake --build build/asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKVOR_SANITIZE=thread "${common[@]}" >/dev/null
cmake --build build/tsan -j"$jobs"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
if ctest --test-dir build/tsan -N -R 'Threads\.' | grep -q 'Total Tests: [1-9]'; then
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 600 -R 'Threads\.'
fi

# The suites once more in an optimised build without sanitizers: what only shows at -O2.
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "${common[@]}" >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 600

# An application outside the tree (examples/consumer: the quickstart on its own): the optimised
# build installed into a scratch prefix, the example built against it through find_package(kvor)
# and through pkg-config with a plain compiler command line, both run against the test server.
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build/release --prefix "$prefix" >/dev/null
cmake -S examples/consumer -B build/consumer -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build/consumer
libdir=$(dirname "$(find "$prefix" -name kvor.pc)")/..
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o build/consumer/consumer-pkgconfig examples/quickstart/quickstart.cpp \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kvor) -Wl,-rpath,"$libdir"
for consumer in build/consumer/consumer build/consumer/consumer-pkgconfig; do
  tools/quickstart.sh --example "$consumer" | tee build/consumer/out.txt
  grep -qP "3\tGrace Hopper\t" build/consumer/out.txt
done

# Each package installed alone (its install component and those of the packages it requires):
# every header so installed compiles with the package's pkg-config flags, so nothing a header
# includes is left to another package.
tools/check_install.sh build/release "$prefix/alone"

# The ASN.1 decoder and the TDS response path under libFuzzer, 60 s each side by side (clang;
# the corpus replays above run with g++).
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVOR_LIBFUZZER=ON \
  -DKVOR_WERROR=OFF -DKVOR_SANITIZE=address,undefined "${common[@]}" >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzz_asn1 fuzz_tds_response
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
ctest --test-dir build/fuzz --output-on-failure -j2 -R 'Tds(ASN1|Response)FuzzBounded'
