#!/usr/bin/env bash
# Prepares the partial-clone corpora: a blob-less sparse clone (git clone
# --filter=blob:none --sparse) of a repository of the Linux 6.1 source
# without Documentation/, tools/ and sound/ (linux-source-6.1: 61,028 files,
# one commit), with kernel/ and mm/ checked out, which leaves it two packs:
# the commit and its trees, and the blobs of the checkout. A copy then gets
# 30 packs more from on-demand fetches of one blob each (git cat-file -p of
# an absent blob), as a user's clone gathers them until git's automatic
# repack at 50 packs. The source repository allows filters
# (uploadpack.allowFilter) and is cloned through file://, as from a server.
# Cached outside the project (BENCH_CACHE, default ~/.cache/tandel-bench);
# the first call makes both (about a minute); prints the variant's path.
# Usage: bench/partial_clone_corpus.sh 2|32
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${BENCH_CACHE:-$HOME/.cache/tandel-bench}"
packs="${1:?usage: bench/partial_clone_corpus.sh 2|32}"
case "$packs" in
  2|32) ;;
  *) echo "bench/partial_clone_corpus.sh: no variant of $packs packs" >&2; exit 2 ;;
esac
base="$cache/linux-6.1-partial"
if [[ -f "$base-$packs/.tandel-corpus-ready" ]]; then
  echo "$base-$packs"
  exit 0
fi

source="$base-source"
if [[ ! -f "$source/.tandel-corpus-ready" ]]; then
  "$root/scripts/install-deps" linux-source-6.1
  rm -rf "$source"
  mkdir -p "$source"
  tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$source" --strip-components=1 \
    --exclude='linux-source-6.1/Documentation' --exclude='linux-source-6.1/tools' \
    --exclude='linux-source-6.1/sound'
  git -C "$source" init -q -b main
  git -C "$source" -c core.autocrlf=false add -A -f
  git -C "$source" -c gc.auto=0 -c user.name=bench -c user.email=bench@localhost \
    commit -q -m "Linux 6.1 without Documentation, tools and sound (linux-source-6.1)"
  git -C "$source" gc -q --prune=now
  git -C "$source" config uploadpack.allowFilter true
  touch "$source/.tandel-corpus-ready"
fi

pack_count() { find "$1/.git/objects/pack" -name '*.pack' | wc -l; }
# No automatic repack or maintenance while the packs are made, in this git or
# the fetches it starts.
quiet_git() { git -c gc.auto=0 -c maintenance.auto=false "$@"; }

two="$base-2.tmp"
rm -rf "$two" "$base-2" "$base-32"
quiet_git clone -q --filter=blob:none --sparse --no-checkout "file://$source" "$two"
quiet_git -C "$two" sparse-checkout set kernel mm
quiet_git -C "$two" checkout -q main
if [[ "$(pack_count "$two")" != 2 ]]; then
  echo "bench/partial_clone_corpus.sh: the clone has $(pack_count "$two") packs, not 2" >&2
  exit 1
fi

more="$base-32.tmp"
rm -rf "$more"
cp -a "$two" "$more"
# Absent blobs spread over the tree, the same ones every time.
quiet_git -C "$more" rev-list --objects --missing=print HEAD | sed -n 's/^?//p' | sort |
  awk 'NR % 2000 == 1 && ++taken <= 30' |
  while read -r blob; do quiet_git -C "$more" cat-file -p "$blob" >/dev/null; done
if [[ "$(pack_count "$more")" != 32 ]]; then
  echo "bench/partial_clone_corpus.sh: the copy has $(pack_count "$more") packs, not 32" >&2
  exit 1
fi

mv "$two" "$base-2"
mv "$more" "$base-32"
touch "$base-2/.tandel-corpus-ready" "$base-32/.tandel-corpus-ready"
echo "$base-$packs"
