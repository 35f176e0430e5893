#!/usr/bin/env bash
# Installs what is missing, builds a release binary with the demo settings
# (":8443", the sample site in site/, a self-signed localhost certificate made
# in the build directory on first run) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset demo >/dev/null
cmake --build --preset demo
certdir=build/demo/demo-cert
if [ ! -f "$certdir/fullchain.pem" ] || [ ! -f "$certdir/privkey.pem" ]; then
  mkdir -p "$certdir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$certdir/privkey.pem" -out "$certdir/fullchain.pem" 2>/dev/null
fi
echo "Open https://localhost:8443/ (self-signed certificate; press Ctrl-C to stop)"
exec build/demo/src/server/lantrel
