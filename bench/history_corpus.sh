#!/usr/bin/env bash
# Prepares the benchmark corpus with history: the medium corpus's files
# (bench/corpus.sh medium) as the last commit of 60,000 made up by
# bench/history_corpus.py (fixed seed), imported with git fast-import and packed
# the way a server or a clone packs (git repack -adf --depth=50 --window=250).
# Three copies that differ only in their commit-graph file, cached outside the
# project (BENCH_CACHE, default ~/.cache/tandel-bench):
#   nograph   none
#   graph     as today's git writes it (git commit-graph write --reachable:
#             with git 2.39, generation data in a GDA2 chunk)
#   graph-v1  generation numbers of version 1 only (commitGraph.generationVersion=1)
# The first call makes all three (about two minutes); prints the variant's path.
# Usage: bench/history_corpus.sh nograph|graph|graph-v1
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${BENCH_CACHE:-$HOME/.cache/tandel-bench}"
variant="${1:?usage: bench/history_corpus.sh nograph|graph|graph-v1}"
commits=60000
seed=1
base="$cache/go-1.19-history-$commits"
variants=(nograph graph graph-v1)
case "$variant" in
  nograph|graph|graph-v1) ;;
  *) echo "bench/history_corpus.sh: unknown variant $variant" >&2; exit 2 ;;
esac
if [[ -f "$base-$variant/.tandel-corpus-ready" ]]; then
  echo "$base-$variant"
  exit 0
fi

source="$("$root/bench/corpus.sh" medium)"
"$root/scripts/install-deps" python3
work="$base.tmp"
rm -rf "$work"
git init -q -b main "$work"
git -C "$work" config gc.auto 0
start=$SECONDS
python3 "$root/bench/history_corpus.py" "$source" --commits "$commits" --seed "$seed" |
  git -C "$work" fast-import --quiet
imported=$SECONDS
want="$(git -C "$source" rev-parse 'HEAD^{tree}')"
got="$(git -C "$work" rev-parse 'HEAD^{tree}')"
if [[ "$want" != "$got" ]]; then
  echo "bench/history_corpus.sh: the last commit's tree is $got, the medium corpus's is $want" >&2
  exit 1
fi
git -C "$work" reset -q --hard
git -C "$work" repack -q -adf --depth=50 --window=250
pack_kib="$(du -k "$work"/.git/objects/pack/*.pack | awk '{s += $1} END {print s}')"
echo "history corpus: $(git -C "$work" rev-parse HEAD), imported in $((imported - start)) s," \
  "packed in $((SECONDS - imported)) s, pack $((pack_kib / 1024)) MiB" >&2

for v in "${variants[@]}"; do
  rm -rf "$base-$v"
  cp -a "$work" "$base-$v"
done
git -C "$base-graph" commit-graph write --reachable --no-progress
git -C "$base-graph-v1" -c commitGraph.generationVersion=1 commit-graph write --reachable --no-progress
rm -rf "$work"
for v in "${variants[@]}"; do touch "$base-$v/.tandel-corpus-ready"; done
echo "$base-$variant"
