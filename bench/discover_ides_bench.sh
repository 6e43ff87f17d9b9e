#!/usr/bin/env bash
# `Velmora discover-ides` over a synthetic tree of 5,000 folders holding 50 projects, paired in
# one run: the full discovery and the --membership-only one against `find` over the same root
# (printing every product.properties), and the warm answer from the cache (--cache-only)
# against the cold full run that writes it. Median and p90 wall time of each.
# Usage: bench/discover_ides_bench.sh [runs]   (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
runs="${1:-20}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
home="$work/home"
tree="$home/work"
mkdir -p "$tree"

# 50 projects of 24 folders each (1,200), and 3,800 plain folders around them: 10 top folders,
# each with 19 folders of 19 (3,800 with the top ones, less the 10 that hold the projects).
made=0
for ((t = 0; t < 10; t++)); do
  mkdir "$tree/top$t"; made=$((made + 1))
  for ((m = 0; m < 19; m++)); do
    mkdir "$tree/top$t/mid$m"; made=$((made + 1))
    for ((l = 0; l < 19; l++)); do
      [[ $made -ge 3800 ]] && break
      mkdir "$tree/top$t/mid$m/leaf$l"; made=$((made + 1))
    done
  done
done
for ((p = 0; p < 50; p++)); do
  project="$tree/top$((p % 10))/mid$((p % 19))/project$p"
  mkdir -p "$project/modules/configuration/config" "$project/.idea"
  for ((d = 0; d < 19; d++)); do mkdir -p "$project/modules/module$d"; done
  printf 'product.name=ClaimCenter\nproduct.majorversion=10\nproduct.minorversion=2\nproduct.patchversion=0\n' \
    >"$project/modules/configuration/product.properties"
done
echo "folders: $(find "$tree" -type d | wc -l), projects: 50, runs: $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"

cache="$work/ide-discovery-cache.json"
engine_run() { HOME="$home" "$engine" discover-ides --search-root "$tree" --max-results 256 "$@"; }
check() {  # label output
  local matched
  matched="$(grep -o '"matched":[0-9]*' <<<"$2" | cut -d: -f2)"
  [[ "$matched" == 50 ]] || { echo "$1 found ${matched:-nothing}, expected 50" >&2; exit 1; }
}
check full "$(engine_run)"
check membership "$(engine_run --membership-only)"
check cold "$(engine_run --cache-path "$cache" --write-cache)"
check warm "$(engine_run --cache-path "$cache" --cache-only)"

timed() {  # label command...
  local label="$1" start end
  shift
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$work/$label.us"
}
for ((i = 0; i < runs; i++)); do
  timed find find "$tree" -name product.properties -print
  timed full engine_run
  timed membership engine_run --membership-only
  rm -f "$cache"
  timed cold engine_run --cache-path "$cache" --write-cache
  timed warm engine_run --cache-path "$cache" --cache-only
done

stat() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[int(NR*0.9+0.5)]}'; }
for label in find full membership cold warm; do
  read -r median p90 < <(stat "$work/$label.us")
  printf "%-11s median %8d µs  p90 %8d µs\n" "$label" "$median" "$p90"
  eval "${label}_median=$median"
done
awk -v f="$full_median" -v m="$membership_median" -v x="$find_median" -v c="$cold_median" -v w="$warm_median" \
  'BEGIN { printf "cold/find %.2f  full/find %.2f  membership/find %.2f  warm/cold %.3f\n", c / x, f / x, m / x, w / c }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
