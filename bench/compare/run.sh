#!/usr/bin/env bash
# Side-by-side benchmark: Lantrel against nginx, h2o and lighttpd from
# Debian, run as black boxes on the same certificate and the same generated
# site, each with two workers, no access log, no compression and long
# keep-alive. Servers run pinned to CPU 0 and the load generators to CPU 1;
# server CPU is read from /proc. Prints a Markdown table of medians and
# ratios and writes an SVG chart (the README's "Side by side" section and
# docs/PERFORMANCE.md "Method" say more).
#
# usage: bench/compare/run.sh [--quick] [--rounds N] [--out DIR] [--baseline REV] [--mem-counts N,N]
#   --quick       one repetition of shorter runs, memory at fewer connections
#   --rounds      interleaved rounds of every workload (default 3; quick: 1);
#                 more rounds make the medians steadier on a busy machine
#   --out         where the table (table.md), chart (chart.svg) and raw
#                 samples (samples.tsv) go; default build/compare/results
#   --baseline    also runs Lantrel built from git revision REV (as
#                 "lantrel-base"), to show a change against it in the same run
#   --mem-counts  idle connections to hold for the memory rows (default
#                 5000,19000; quick: 1000)
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

mode=full
out="$repo/build/compare/results"
baseline=""
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick ;;
    --out) out=$2; shift ;;
    --baseline) baseline=$2; shift ;;
    --mem-counts) extra+=(--mem-counts "$2"); shift ;;
    --rounds) extra+=(--rounds "$2"); shift ;;
    *) echo "usage: $0 [--quick] [--rounds N] [--out DIR] [--baseline REV] [--mem-counts N,N]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  echo "compare: run as root (it installs packages and raises the descriptor limit)" >&2
  exit 1
fi

# --- Peers and tools, from Debian only. Their packages would start them and
# enable them at boot: neither is wanted, so start-up is refused while
# installing and the boot links are disabled afterwards.
need=()
for p in nginx-light h2o lighttpd lighttpd-mod-openssl nghttp2-client openssl python3 util-linux cmake ninja-build g++; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "compare: installing ${need[*]}"
  policy=/usr/sbin/policy-rc.d
  saved=""
  if [ -e "$policy" ]; then saved=$(mktemp); cp -p "$policy" "$saved"; fi
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  if [ -n "$saved" ]; then mv "$saved" "$policy"; else rm -f "$policy"; fi
fi
for s in nginx h2o lighttpd; do
  update-rc.d "$s" disable >/dev/null 2>&1 || true
  deb-systemd-helper disable "$s.service" >/dev/null 2>&1 || true
  # A package's own instance, if one was started after all, is not ours to measure.
  if pgrep -x "$s" >/dev/null 2>&1; then
    echo "compare: a $s is already running; stop it first" >&2
    exit 1
  fi
done

# --- The work area: a fixed path, so the Lantrel build (whose root and key
# files are constants) is reused between runs.
work=/tmp/lantrel-compare
site=$work/site
mkdir -p "$work" "$out"
chmod 755 "$work"
if [ ! -f "$site/.complete" ]; then
  echo "compare: generating the site"
  rm -rf "$site"
  mkdir -p "$site/small"
  head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$site/1k.txt"
  head -c 65536 /dev/urandom | base64 -w 76 | head -c 65536 > "$site/64k.txt"
  head -c 100000000 /dev/urandom > "$site/100m.bin"
  python3 - "$site/small" <<'EOF'
import os, random, sys
random.seed(13)
d = sys.argv[1]
for i in range(1000):
    size = random.randint(200, 4000)
    with open(os.path.join(d, f"{i}.txt"), "w") as f:
        f.write(("%d " % i) * (size // 4 + 1))
EOF
  chmod -R a+rX "$site"
  touch "$site/.complete"
fi
if [ ! -f "$work/cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
fi

# --- A release Lantrel for this site and these keys.
echo "compare: building lantrel (release)"
cmake --preset release -B build/compare -DLANTREL_ADDR=127.0.0.1:28444 -DLANTREL_ROOT="$site" \
  -DLANTREL_CERT_FILE="$work/cert.pem" -DLANTREL_KEY_FILE="$work/key.pem" >/dev/null
cmake --build build/compare --target lantrel -- -j2 >/dev/null
if [ -n "$baseline" ]; then
  # A work tree of the other revision inside build/, so the compiler cache
  # sees the same relative paths and reuses what it can.
  base_tree="$repo/build/compare-baseline"
  rev=$(git rev-parse --verify "$baseline^{commit}")
  if [ ! -d "$base_tree" ]; then git worktree add --detach "$base_tree" "$rev" >/dev/null; fi
  git -C "$base_tree" checkout -q --detach "$rev"
  echo "compare: building lantrel-base at $(git -C "$base_tree" log -1 --format='%h %s' | cut -c1-60)"
  (cd "$base_tree" && cmake --preset release -B build/compare -DLANTREL_ADDR=127.0.0.1:28445 -DLANTREL_ROOT="$site" \
    -DLANTREL_CERT_FILE="$work/cert.pem" -DLANTREL_KEY_FILE="$work/key.pem" >/dev/null &&
    cmake --build build/compare --target lantrel -- -j2 >/dev/null)
  extra+=(--baseline "$base_tree/build/compare/src/server/lantrel")
fi

# 19,000 connections need as many descriptors on each side.
ulimit -Hn 200000 2>/dev/null || true
ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

exec python3 bench/compare/compare.py --mode "$mode" --work "$work" --site "$site" --out "$out" \
  --lantrel "$repo/build/compare/src/server/lantrel" "${extra[@]}"
