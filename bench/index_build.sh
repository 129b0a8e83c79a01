#!/usr/bin/env bash
# Index build benchmark on the Linux 6.1 source (bench/kernel_corpus.sh), printed side by side:
#   veltoctl build, all threads and one thread (wall time, peak memory);
#   veltoctl build under a 512 MB limit that forces spills;
#   git cat-file --batch reading every blob of the commit on one thread (the read floor);
#   cindex (Debian's codesearch trigram indexer) over the same tree;
#   the index sizes and the ratios.
# Usage: bench/index_build.sh [path/to/veltoctl]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
veltoctl="${1:-$root/build/velto/veltoctl}"
"$root/scripts/install-deps" codesearch time linux-source-6.1
repo="$("$root/bench/kernel_corpus.sh")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# run NAME CMD...: wall seconds and peak RSS (MiB) of one command into $work/NAME.
run() {
  local name="$1"; shift
  /usr/bin/time -f '%e %M' -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    echo "$name failed:"; cat "$work/$name.err"; exit 1; }
  read -r secs kib <"$work/$name.time"
  printf '%-28s %9.2f s %9.0f MiB\n' "$name" "$secs" "$((kib / 1024))"
}
secs() { cut -d' ' -f1 "$work/$1.time"; }
mib() { echo $(( $(cut -d' ' -f2 "$work/$1.time") / 1024 )); }

sync
echo "corpus: $repo ($(git -C "$repo" ls-files | wc -l) files), $(nproc) cores"
git -C "$repo" cat-file --batch-all-objects --batch >/dev/null  # warm the page cache

run cat-file-1-thread bash -c "git -C '$repo' ls-tree -r HEAD | awk '\$2==\"blob\"{print \$3}' | git -C '$repo' cat-file --batch >/dev/null"
run veltoctl-all-threads "$veltoctl" build -w "$repo" -C "$(mkdir -p "$work/c1" && echo "$work/c1")"
run veltoctl-1-thread env VELTO_THREADS=1 "$veltoctl" build -w "$repo" -C "$(mkdir -p "$work/c2" && echo "$work/c2")"
run veltoctl-512MB "$veltoctl" build -w "$repo" -M 512 -C "$(mkdir -p "$work/c3" && echo "$work/c3")"
run cindex env CSEARCHINDEX="$work/csearchindex" cindex "$repo"

for r in veltoctl-all-threads veltoctl-1-thread veltoctl-512MB; do
  grep -q '"success":\[' "$work/$r.out" || { echo "$r: $(cat "$work/$r.out")"; exit 1; }
done
echo "result line: $(cat "$work/veltoctl-all-threads.out")"
default_mb=$(grep -o 'indexing with [0-9]*MB' "$work/veltoctl-all-threads.err" | grep -o '[0-9]*')
echo "index size: veltoctl $(du -sm "$work/c1" | cut -f1) MiB, cindex $(du -sm "$work/csearchindex" | cut -f1) MiB"
awk -v a="$(secs veltoctl-all-threads)" -v o="$(secs veltoctl-1-thread)" -v c="$(secs cindex)" \
    -v g="$(secs cat-file-1-thread)" -v m512="$(mib veltoctl-512MB)" -v mall="$(mib veltoctl-all-threads)" \
    -v lim="$default_mb" 'BEGIN {
  printf "one thread / all threads:      %6.2fx\n", o / a
  printf "cindex / veltoctl all threads: %6.2fx\n", c / a
  printf "veltoctl all threads / git read floor: %6.2fx\n", a / g
  printf "peak memory / limit, default %d MB: %6.2f\n", lim, mall / lim
  printf "peak memory / limit, 512 MB:   %6.2f\n", m512 / 512
}'
