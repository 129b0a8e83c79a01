#!/usr/bin/env bash
# Prepares the benchmark corpus: the Linux 6.1 source from Debian's linux-source-6.1
# package, unpacked and committed as one commit into a fresh, packed repository.
# Cached outside the project (BENCH_CACHE, default ~/.cache/tandel-bench); prints its path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${BENCH_CACHE:-$HOME/.cache/tandel-bench}"
repo="$cache/linux-6.1"
if [[ -f "$repo/.tandel-corpus-ready" ]]; then
  echo "$repo"
  exit 0
fi
"$root/scripts/install-deps" linux-source-6.1
rm -rf "$repo"
mkdir -p "$repo"
tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$repo" --strip-components=1
cd "$repo"
git init -q -b main
# Debian's tarball carries a .gitignore that hides the whole tree: add everything.
git -c core.autocrlf=false add -A -f
git -c gc.auto=0 -c user.name=bench -c user.email=bench@localhost commit -q -m "linux 6.1 source"
git gc -q --prune=now
git commit-graph write --reachable >/dev/null 2>&1 || true
touch .tandel-corpus-ready
echo "$repo"
