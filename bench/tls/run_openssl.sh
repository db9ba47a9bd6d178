#!/bin/sh
# openssl's own client against the same s_server setup as TdsTLSLoopbackBench
# (RSA-2048, X25519, AES-128-GCM): full handshakes per second from s_time and
# the rate at which s_client sends 256 MB of application data.
set -e
dir=$(mktemp -d)
port=${PORT:-44330}
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 2 \
  -subj /CN=localhost 2>/dev/null
sleep 1000000 | openssl s_server -quiet -no_dhe -accept "$port" -cert "$dir/cert.pem" -key "$dir/key.pem" \
  -groups X25519:P-256 >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$dir"' EXIT
sleep 1
for v in 1_2 1_3; do
  if [ $v = 1_2 ]; then suite="-cipher ECDHE-RSA-AES128-GCM-SHA256"; else suite="-ciphersuites TLS_AES_128_GCM_SHA256"; fi
  echo "TLS $v handshakes (s_time -new):"
  openssl s_time -connect 127.0.0.1:$port -new -time 10 -tls$v $suite 2>/dev/null | grep "connections/user\|real seconds"
  start=$(date +%s.%N)
  head -c 268435456 /dev/zero | openssl s_client -connect 127.0.0.1:$port -quiet -no_ign_eof -tls$v $suite \
    >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "TLS $v s_client send: $(echo "256 / ($end - $start)" | bc -l | cut -c1-6) MB/s"
done
