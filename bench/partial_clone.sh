#!/usr/bin/env bash
# The build of a partial clone, two veltoctl programs side by side (for
# example the code before and after a change): a blob-less sparse clone of
# 61,000 files of the Linux source (bench/partial_clone_corpus.sh), 60,000
# of its blobs absent, once as cloned (2 packs) and once after 30 on-demand
# fetches (32 packs). Each round runs a build of each program on each clone
# into an empty cache directory of its own; REPEAT rounds (default 7),
# medians compared. A pack folder changed within the last 2 s is listed
# again at every absent blob, so a clone just made is left that long first.
# Prints one table: wall and CPU time per program and clone, the ratio of
# 32 packs to 2 per program (the target: at most 1.10), and B / A.
# Usage: bench/partial_clone.sh [-r REPEAT] VELTOCTL_A VELTOCTL_B
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
repeat=7
if [[ "${1:-}" == "-r" ]]; then repeat="$2"; shift 2; fi
a="$(realpath "${1:?usage: bench/partial_clone.sh [-r REPEAT] VELTOCTL_A VELTOCTL_B}")"
b="$(realpath "${2:?usage: bench/partial_clone.sh [-r REPEAT] VELTOCTL_A VELTOCTL_B}")"
build="${BUILD_DIR:-$root/build}"
[[ "$build" == /* ]] || build="$root/$build"
cmake --build "$build" --target timed_run >/dev/null
timed_run="$build/bench/timed_run"
declare -A repos
for packs in 2 32; do
  repos[$packs]="$("$root/bench/partial_clone_corpus.sh" "$packs")"
  cat "${repos[$packs]}"/.git/objects/pack/* >/dev/null  # warm the page cache
done
settled=$(($(stat -c %Y "${repos[32]}/.git/objects/pack") + 3))
while (($(date +%s) < settled)); do sleep 1; done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (a > 0) ? b / a : 0}'; }

declare -A walls cpus
for ((i = 1; i <= repeat; i++)); do
  for packs in 2 32; do
    for side in a b; do
      program="$a"; [[ "$side" == b ]] && program="$b"
      name="$side-$packs-$i"
      mkdir "$work/cache-$name"
      "$timed_run" "$work/$name.time" "$program" build -w "${repos[$packs]}" -C "$work/cache-$name" \
        >"$work/$name.out" 2>"$work/$name.err" || {
        echo "$name failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
      grep -q '"success":\[' "$work/$name.out" || { echo "$name: $(cat "$work/$name.out")" >&2; exit 1; }
      walls[$side-$packs]+=" $(awk '{print $1}' "$work/$name.time")"
      cpus[$side-$packs]+=" $(awk '{print $2 + $3}' "$work/$name.time")"
      rm -rf "$work/cache-$name"
    done
  done
done

echo "partial clones: ${repos[2]} and ${repos[32]} ($(git -C "${repos[2]}" ls-tree -r HEAD | wc -l) files)," \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "A: $a"
echo "B: $b"
printf '%-5s %-6s %9s %9s  %s\n' side packs "wall s" "CPU s" "runs (wall s)"
declare -A medians
for side in a b; do
  for packs in 2 32; do
    # shellcheck disable=SC2086
    medians[$side-$packs]="$(median ${walls[$side-$packs]})"
    # shellcheck disable=SC2086
    printf '%-5s %-6s %9s %9.3f  %s\n' "$side" "$packs" "${medians[$side-$packs]}" \
      "$(median ${cpus[$side-$packs]})" "${walls[$side-$packs]# }"
  done
  echo "$side     32/2   wall $(ratio "${medians[$side-2]}" "${medians[$side-32]}") (target: at most 1.10)"
done
for packs in 2 32; do
  echo "B/A   $packs packs wall $(ratio "${medians[a-$packs]}" "${medians[b-$packs]}")"
done
