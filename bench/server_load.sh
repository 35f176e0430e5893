#!/usr/bin/env bash
# Server CPU per request under load: builds a release lantrel that publishes
# a 1 KiB file on 127.0.0.1:27555, loads it with h2load over HTTP/2 and
# HTTP/1.1 (TLS 1.3, kept-alive connections), and prints the server's CPU
# time (user + system, from /proc) per request and the request rate.
#
# usage: bench/server_load.sh [requests]   (default 200000)
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-200000}
work=$(mktemp -d /tmp/lantrel-load-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/root"
head -c 1024 /dev/urandom > "$work/root/1k.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

cmake --preset release -B build/load -DLANTREL_ADDR=:27555 -DLANTREL_ROOT="$work/root" \
  -DLANTREL_CERT_FILE="$work/cert.pem" -DLANTREL_KEY_FILE="$work/key.pem" >/dev/null
cmake --build build/load --target lantrel >/dev/null
build/load/src/server/lantrel 2>"$work/log" &
pid=$!
for _ in $(seq 50); do
  curl -sk -o /dev/null https://127.0.0.1:27555/1k.bin && break
  sleep 0.1
done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

run() {
  local name=$1; shift
  local before after out
  before=$(cpu)
  out=$(h2load "$@" 2>&1)
  after=$(cpu)
  local done
  done=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p')
  local rate
  rate=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  awk -v n="$name" -v b="$before" -v a="$after" -v t="$ticks" -v d="$done" -v r="$rate" \
    'BEGIN { printf "%-10s %8d requests  %10s req/s  server CPU %.2f us/request\n", n, d, r, (a - b) / t * 1e6 / d }'
}

url=https://127.0.0.1:27555/1k.bin
run "HTTP/2" -n "$requests" -c 4 -m 32 "$url"
run "HTTP/1.1" --h1 -n "$requests" -c 32 "$url"
