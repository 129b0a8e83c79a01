#!/usr/bin/env bash
# HTTP proxy benchmark: tandelsandbox's HTTP proxy beside tinyproxy on loopback
# (tunnel throughput, tunnel connection rate one at a time and 50 in flight,
# plain GETs per second), printed as a table with ratios.
# Usage: bench/sandbox/http_proxy.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
"$root/scripts/install-deps" tinyproxy
cmake --build "$build" --parallel 4 --target tandelsandbox http_proxy_bench >/dev/null
echo "loopback, $(nproc) cores; each measure starts a fresh proxy, 3 rounds alternating, medians"
"$build/bench/sandbox/http_proxy_bench" "$build/sandbox/tandelsandbox" /usr/bin/tinyproxy
