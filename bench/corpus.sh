#!/usr/bin/env bash
# Prepares one benchmark corpus: files of Debian packages that ship source,
# committed once into a fresh, packed repository with a commit-graph. Cached
# outside the project (BENCH_CACHE, default ~/.cache/tandel-bench); prints the
# repository's path.
#   small   the Asio headers (libasio-dev): about 5 MB in 650 files
#   medium  Go 1.19's compiler, tools and runtime (golang-1.19-src: src/cmd and
#           src/runtime): about 47 MB in 4,100 files
#   linux   the Linux 6.1 source (linux-source-6.1): about 1 GB in 78,000 files
#   small-files
#           the test folders of three Debian source packages (php8.2's tests/
#           folders, rustc's src/test, ruby3.1's two test folders): about
#           52,000 files of 1.7 KB on average, 88 MB
#   history-nograph, history-graph, history-graph-v1
#           medium's files at the end of 60,000 commits of made-up history,
#           without a commit-graph file, with one as today's git writes it, and
#           with one of version 1 (bench/history_corpus.sh)
#   partial-2, partial-32
#           a blob-less sparse clone of 61,000 files of the Linux source, with
#           2 packs and with 32 (bench/partial_clone_corpus.sh)
# Usage: bench/corpus.sh small|medium|linux|small-files|history-nograph|history-graph|history-graph-v1|partial-2|partial-32
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${BENCH_CACHE:-$HOME/.cache/tandel-bench}"
name="${1:?usage: bench/corpus.sh small|medium|linux|small-files|history-VARIANT}"
[[ "$name" == history-* ]] && exec "$root/bench/history_corpus.sh" "${name#history-}"
[[ "$name" == partial-* ]] && exec "$root/bench/partial_clone_corpus.sh" "${name#partial-}"

case "$name" in
  small)  package=libasio-dev;      repo="$cache/asio-1.22" ;;
  medium) package=golang-1.19-src;  repo="$cache/go-1.19-cmd-runtime" ;;
  linux)  package=linux-source-6.1; repo="$cache/linux-6.1" ;;
  small-files) package=; repo="$cache/debian-tests" ;;
  *) echo "bench/corpus.sh: unknown corpus $name" >&2; exit 2 ;;
esac
if [[ -f "$repo/.tandel-corpus-ready" ]]; then
  echo "$repo"
  exit 0
fi

[[ -z "$package" ]] || "$root/scripts/install-deps" "$package"
rm -rf "$repo"
mkdir -p "$repo"
case "$name" in
  small)
    cp -r /usr/include/asio /usr/include/asio.hpp "$repo/" ;;
  medium)
    mkdir -p "$repo/src"
    cp -r /usr/share/go-1.19/src/cmd /usr/share/go-1.19/src/runtime "$repo/src/" ;;
  linux)
    tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$repo" --strip-components=1 ;;
  small-files)
    # The source packages' upstream archives, fetched once (apt checks them
    # against the signed source index; scripts/install-deps adds its entries).
    sources="$cache/debian-src"
    mkdir -p "$sources"
    (cd "$sources" && apt-get source --download-only php8.2 rustc ruby3.1 >/dev/null)
    mkdir -p "$repo/php8.2" "$repo/rustc" "$repo/ruby3.1"
    tar -xJf "$sources"/php8.2_*.orig.tar.xz -C "$repo/php8.2" --strip-components=1 \
      --wildcards '*/tests/*'
    tar -xJf "$sources"/rustc_*.orig.tar.xz -C "$repo/rustc" --strip-components=1 \
      --wildcards '*/src/test/*'
    tar -xJf "$sources"/ruby3.1_*.orig.tar.xz -C "$repo/ruby3.1" --strip-components=1 \
      --wildcards '*/test/*' '*/[s]pec/*' ;;
esac
cd "$repo"
git init -q -b main
# Packaged trees may carry a .gitignore that hides much of them: add everything.
git -c core.autocrlf=false add -A -f
git -c gc.auto=0 -c user.name=bench -c user.email=bench@localhost commit -q -m "$name corpus ($package)"
git gc -q --prune=now
git commit-graph write --reachable >/dev/null 2>&1 || true
touch .tandel-corpus-ready
echo "$repo"
