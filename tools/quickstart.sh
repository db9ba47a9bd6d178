#!/usr/bin/env bash
# The quickstart: on a fresh Debian 12 machine installs what the build needs, builds the
# example (examples/quickstart), starts the test server on a free port, runs the example
# against it (log in as test, create a table, insert rows, select and print them) and
# stops the server.
#   tools/quickstart.sh [--example PATH]   with --example: run that built example, no build
set -euo pipefail
cd "$(dirname "$0")/.."

example=""
if [ "${1:-}" = "--example" ]; then
  example=$2
else
  . tools/deps.sh
  kvor_install_packages
  cmake -S . -B build/quickstart -DCMAKE_BUILD_TYPE=Release -DKVOR_TESTS=OFF >/dev/null
  cmake --build build/quickstart -j"$(nproc)" --target quickstart
  example=build/quickstart/examples/quickstart
fi

run=$(mktemp -d)
cleanup() {
  if [ -s "$run/pid" ]; then kill "$(cat "$run/pid")" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT
python3 tools/tdsserver/tdsserver.py --host 127.0.0.1 --port 0 --ready-file "$run/port" --pid-file "$run/pid" \
  >"$run/server.log" 2>&1 &
for _ in $(seq 1 200); do
  [ -s "$run/port" ] && break
  sleep 0.1
done
if [ ! -s "$run/port" ]; then
  echo "the test server did not start:" >&2
  cat "$run/server.log" >&2
  exit 1
fi
"$example" 127.0.0.1 "$(cat "$run/port")" test Test-Passw0rd
