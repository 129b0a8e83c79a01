#!/usr/bin/env bash
# A first build and a rerun on an indexed commit, two veltoctl programs side
# by side (for example the code before and after a change), on one corpus of
# bench/corpus.sh (default small-files: about 52,000 small files, the size
# of a large test suite's repository). Each round runs, in turn, a first
# build of each program into an empty cache directory of its own, then a
# rerun of each into that directory (the index kept, only the trees walked);
# REPEAT rounds (default 7), medians compared.
# Prints one table: wall and CPU time of each run kind, the medians, and the
# ratio B / A.
# Usage: bench/build_and_rerun.sh [-r REPEAT] VELTOCTL_A VELTOCTL_B [corpus]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
repeat=7
if [[ "${1:-}" == "-r" ]]; then repeat="$2"; shift 2; fi
a="$(realpath "${1:?usage: bench/build_and_rerun.sh [-r REPEAT] VELTOCTL_A VELTOCTL_B [corpus]}")"
b="$(realpath "${2:?usage: bench/build_and_rerun.sh [-r REPEAT] VELTOCTL_A VELTOCTL_B [corpus]}")"
corpus="${3:-small-files}"
build="${BUILD_DIR:-$root/build}"
[[ "$build" == /* ]] || build="$root/$build"
cmake --build "$build" --target timed_run >/dev/null
timed_run="$build/bench/timed_run"
repo="$("$root/bench/corpus.sh" "$corpus")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git -C "$repo" cat-file --batch-all-objects --batch >/dev/null  # warm the page cache

# run NAME PROGRAM CACHE: one build, its "wall user system peak_kib" kept in $work/NAME.time.
run() {
  "$timed_run" "$work/$1.time" "$2" build -w "$repo" -C "$3" >"$work/$1.out" 2>"$work/$1.err" || {
    echo "$1 failed:" >&2; cat "$work/$1.err" >&2; exit 1; }
  grep -q '"success":\[' "$work/$1.out" || { echo "$1: $(cat "$work/$1.out")" >&2; exit 1; }
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
wall() { awk '{printf "%.3f", $1}' "$work/$1.time"; }
cpu() { awk '{printf "%.3f", $2 + $3}' "$work/$1.time"; }

declare -A walls cpus
for ((i = 1; i <= repeat; i++)); do
  for kind in first rerun; do
    for side in a b; do
      program="$a"; [[ "$side" == b ]] && program="$b"
      cache="$work/cache-$side-$i"
      [[ "$kind" == first ]] && { rm -rf "$cache"; mkdir -p "$cache"; }
      run "$kind-$side-$i" "$program" "$cache"
      walls[$kind-$side]+=" $(wall "$kind-$side-$i")"
      cpus[$kind-$side]+=" $(cpu "$kind-$side-$i")"
    done
  done
  rm -rf "$work/cache-a-$i" "$work/cache-b-$i"
done

echo "corpus $corpus: $repo ($(git -C "$repo" ls-files | wc -l) files), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "A: $a"
echo "B: $b"
printf '%-8s %-4s %9s %9s  %s\n' run side "wall s" "CPU s" "runs (wall s)"
for kind in first rerun; do
  for side in a b; do
    # shellcheck disable=SC2086
    printf '%-8s %-4s %9s %9s  %s\n' "$kind" "$side" "$(median ${walls[$kind-$side]})" \
      "$(median ${cpus[$kind-$side]})" "${walls[$kind-$side]# }"
  done
  # shellcheck disable=SC2086
  awk -v a="$(median ${walls[$kind-a]})" -v b="$(median ${walls[$kind-b]})" \
    -v k="$kind" 'BEGIN {printf "%-8s B/A  wall %.3f\n", k, (a > 0) ? b / a : 0}'
done
