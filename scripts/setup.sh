#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, and
# the npm module of the Node test client (tests/e2e/node, from its lockfile).
# Idempotent: packages already installed are left alone, and apt is not
# touched at all when nothing is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config libasio-dev libssl-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing
  clang libclang-rt-14-dev
  # independent peers for the tests
  openssl curl gnutls-bin nghttp2-client python3 python3-h2 python3-hpack python3-hyperframe chromium nodejs
  # the build reads the host name
  hostname
  # the Debian package (cpack's dependency list) and the unit's checks
  dpkg-dev file systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Some Node builds bring npm along; Debian's nodejs does not.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Node client's ML-KEM module, exactly as locked, into the ignored
# tests/e2e/node/node_modules. Without it that one test skips.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/node"
if [ ! -d "$node_dir/node_modules/@noble/post-quantum" ]; then
  echo "setup: npm ci in tests/e2e/node"
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "setup: npm ci failed; the Node X25519MLKEM768 client test will skip"
fi
