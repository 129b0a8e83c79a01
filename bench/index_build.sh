#!/usr/bin/env bash
# Index build benchmark over the corpora of bench/corpus.sh (small, medium,
# small-files, linux, and the medium corpus's files at the end of a long
# history in three variants: history-nograph, history-graph, history-graph-v1;
# "history" names all three), each run side by side in one invocation:
#   git cat-file --batch reading every blob of the commit on one thread (the read floor);
#   veltoctl build with all threads, alternating with cindex (Debian's codesearch
#     trigram indexer) over the same tree, REPEAT times each, medians compared;
#   veltoctl build on one thread, REPEAT times up to three, the median compared
#     (single runs spread by a fifth and more);
#   veltoctl build at -M 64, 256 and 1024, peak resident size against the bound
#     limit + 25% + 64 MiB (the default limit is checked by the all-threads runs).
# Prints one table with wall time, CPU time (user + system), peak resident size
# and the ratios, then the targets with their measured values.
# The machine is shared: timings are noisy, which is why runs alternate and
# medians are compared.
# BUILD_DIR (default build/) is where bench/timed_run is built.
# Usage: bench/index_build.sh [-r REPEAT] [path/to/veltoctl] [small|medium|small-files|history|linux|history-... ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
repeat=3
if [[ "${1:-}" == "-r" ]]; then repeat="$2"; shift 2; fi
veltoctl="$root/build/velto/app/veltoctl"
if [[ $# -gt 0 && -x "$1" && ! -d "$1" ]]; then veltoctl="$(realpath "$1")"; shift; fi
(($#)) || set -- small medium small-files history linux
corpora=()
for corpus in "$@"; do
  if [[ "$corpus" == history ]]; then
    corpora+=(history-nograph history-graph history-graph-v1)
  else
    corpora+=("$corpus")
  fi
done
"$root/scripts/install-deps" codesearch
build="${BUILD_DIR:-$root/build}"
[[ "$build" == /* ]] || build="$root/$build"
cmake --build "$build" --target timed_run >/dev/null
timed_run="$build/bench/timed_run"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# measure NAME [ENV=VALUE...] -- CMD...: runs CMD with those variables set and
# keeps "wall user system peak_kib" in $work/NAME.time. bench/timed_run.cc takes
# the wall time around CMD alone, to the microsecond: timing through bash,
# time(1) and env(1) added their own starts, about 15 ms a run, to both programs.
measure() {
  local name="$1"; shift
  local envs=()
  while [[ "$1" != "--" ]]; do envs+=("$1"); shift; done
  shift
  env "${envs[@]}" "$timed_run" "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    echo "$name failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
}
# veltoctl NAME [ENV=VALUE...] -- [ARGS...]: a build into a cache directory of its own.
veltoctl() {
  local name="$1"; shift
  local envs=()
  while [[ "$1" != "--" ]]; do envs+=("$1"); shift; done
  shift
  rm -rf "$work/cache-$name"; mkdir -p "$work/cache-$name"
  measure "$name" "${envs[@]}" -- "$veltoctl" build -w "$repo" -C "$work/cache-$name" "$@"
  if ! grep -q '"success":\[' "$work/$name.out"; then
    echo "$name: $(cat "$work/$name.out")" >&2; exit 1
  fi
}
cindex_run() {
  rm -f "$work/csearchindex"
  measure "$1" CSEARCHINDEX="$work/csearchindex" -- cindex "$repo"
}
# The median of the given numbers.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
wall() { awk '{printf "%.3f", $1}' "$work/$1.time"; }
cpu() { awk '{print $2 + $3}' "$work/$1.time"; }
mib() { awk '{printf "%d", $4 / 1024}' "$work/$1.time"; }

table="$work/table"
targets="$work/targets"
: >"$table"; : >"$targets"
row() { printf '%-16s %-24s %9s %9s %9s %9s %9s  %s\n' "$@" >>"$table"; }
row corpus run "wall s" "CPU s" "peak MiB" "wall/ci" "CPU/ci" note

for corpus in "${corpora[@]}"; do
  repo="$("$root/bench/corpus.sh" "$corpus")"
  files="$(git -C "$repo" ls-files | wc -l)"
  mb="$(git -C "$repo" ls-tree -r -l HEAD | awk '$2 == "blob" {s += $4} END {printf "%.0f", s / 1048576}')"
  commits="$(git -C "$repo" rev-list --count HEAD)"
  pack="$(du -cm "$repo"/.git/objects/pack/*.pack | tail -1 | cut -f1)"
  echo "corpus $corpus: $repo ($files files, $mb MiB, $commits commits, $pack MiB of packs), $(nproc) cores" >&2
  sync
  git -C "$repo" cat-file --batch-all-objects --batch >/dev/null  # warm the page cache
  (cd "$repo" && find . -path ./.git -prune -o -type f -print0 | xargs -0 cat >/dev/null)

  # Other work on the machine slows the many-thread runs most: keep the load beside the figures.
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  measure cat-file -- bash -c "git -C '$repo' ls-tree -r HEAD | awk '\$2==\"blob\"{print \$3}' | git -C '$repo' cat-file --batch >/dev/null"
  vw=(); vc=(); cw=(); cc=(); vm=()
  for ((i = 1; i <= repeat; i++)); do
    veltoctl "all-$i" --
    cindex_run "cindex-$i"
    vw+=("$(wall "all-$i")"); vc+=("$(cpu "all-$i")"); vm+=("$(mib "all-$i")")
    cw+=("$(wall "cindex-$i")"); cc+=("$(cpu "cindex-$i")")
  done
  ow=(); oc=()
  for ((i = 1; i <= (repeat < 3 ? repeat : 3); i++)); do
    veltoctl "one-thread-$i" VELTO_THREADS=1 --
    ow+=("$(wall "one-thread-$i")"); oc+=("$(cpu "one-thread-$i")")
  done
  for limit in 64 256 1024; do veltoctl "M$limit" -- -M "$limit"; done

  default_mb=$(grep -o 'indexing with [0-9]*MB' "$work/all-1.err" | grep -o '[0-9]*')
  ciw="$(median "${cw[@]}")"; cic="$(median "${cc[@]}")"
  vaw="$(median "${vw[@]}")"; vac="$(median "${vc[@]}")"; vam="$(median "${vm[@]}")"
  oaw="$(median "${ow[@]}")"; oac="$(median "${oc[@]}")"
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
  bound() { awk -v m="$1" 'BEGIN {printf "%d", m * 1.25 + 64}'; }
  row "$corpus" "git cat-file --batch" "$(wall cat-file)" "$(cpu cat-file)" "$(mib cat-file)" \
      "$(ratio "$(wall cat-file)" "$ciw")" "$(ratio "$(cpu cat-file)" "$cic")" "read floor, 1 thread"
  row "$corpus" "cindex" "$ciw" "$cic" "$(mib cindex-1)" 1.00 1.00 "median of $repeat: ${cw[*]}"
  row "$corpus" "veltoctl" "$vaw" "$vac" "$vam" "$(ratio "$vaw" "$ciw")" "$(ratio "$vac" "$cic")" \
      "median of $repeat: ${vw[*]}; default -M $default_mb"
  row "$corpus" "veltoctl 1 thread" "$oaw" "$oac" "$(mib one-thread-1)" \
      "$(ratio "$oaw" "$ciw")" "$(ratio "$oac" "$cic")" \
      "1 thread / all: $(ratio "$oaw" "$vaw")x; median of ${#ow[@]}: ${ow[*]}"
  for limit in 64 256 1024; do
    row "$corpus" "veltoctl -M $limit" "$(wall "M$limit")" "$(cpu "M$limit")" "$(mib "M$limit")" \
        "$(ratio "$(wall "M$limit")" "$ciw")" "$(ratio "$(cpu "M$limit")" "$cic")" \
        "bound $(bound "$limit") MiB: peak/bound $(ratio "$(mib "M$limit")" "$(bound "$limit")")"
  done
  echo "index size $corpus: veltoctl $(du -sm "$work/cache-all-1" | cut -f1) MiB, cindex $(du -sm "$work/csearchindex" | cut -f1) MiB" >>"$targets"
  echo "machine load $corpus: $load at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (1, 5, 15 minutes; $(nproc) cores)" >>"$targets"

  check() {  # check NAME VALUE OP LIMIT
    local ok
    ok=$(awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN {print (op == "<=" ? v <= l : v >= l) ? "met" : "NOT met"}')
    printf '%-16s %-44s %8s %s %-8s %s\n' "$corpus" "$1" "$2" "$3" "$4" "$ok" >>"$targets"
  }
  # With history, the walk over the commits joins the build; a graph file makes it cheap.
  case "$corpus" in
    history-nograph) wall_limit=0.8; scaling_limit=3.5 ;;
    history-*) wall_limit=0.7; scaling_limit=4 ;;
    linux) wall_limit=0.67; scaling_limit=5 ;;
    # Many small files: the per-file work (blob reads, locks) decides.
    small-files) wall_limit=0.6; scaling_limit=5 ;;
    *) wall_limit=0.67; scaling_limit= ;;
  esac
  check "wall veltoctl / cindex" "$(ratio "$vaw" "$ciw")" "<=" "$wall_limit"
  [[ "$corpus" == medium ]] && check "CPU veltoctl / cindex" "$(ratio "$vac" "$cic")" "<=" 3
  [[ -n "$scaling_limit" ]] &&
    check "wall 1 thread / all threads" "$(ratio "$oaw" "$vaw")" ">=" "$scaling_limit"
  for limit in 64 256 1024; do
    check "peak MiB at -M $limit (bound)" "$(mib "M$limit")" "<=" "$(bound "$limit")"
  done
  check "peak MiB at default -M $default_mb (bound)" "$vam" "<=" "$(bound "$default_mb")"
  # The table so far, so that a later corpus that fails loses nothing.
  { cat "$table"; echo; cat "$targets"; echo; } >&2
done

cat "$table"
echo
cat "$targets"
