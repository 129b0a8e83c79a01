#!/usr/bin/env bash
# Slow-reader benchmark: tandelsandbox's HTTP and SOCKS5 proxy carrying 1 GiB
# (or the MiB given) on each path while one side reads slowly; prints the
# proxy's resident size before and at its peak, per path. Loopback only.
# Usage: bench/sandbox/slow_reader.sh [MiB per transfer] (BUILD_DIR picks the build folder)
# At the default 1024 MiB a run takes about seven minutes; 128 takes about one and a half.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" --parallel 4 --target tandelsandbox slow_reader_bench >/dev/null
echo "loopback, $(nproc) cores; each path starts a fresh proxy"
"$build/bench/sandbox/slow_reader_bench" "$@"
