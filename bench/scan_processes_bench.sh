#!/usr/bin/env bash
# `Velmora scan-processes --max-results 512` against `ps -axo pid,ppid,etime,args`, paired and
# interleaved, with extra sleeping processes on the host (default 500; 0 for the host as it is)
# and one whose arguments hold a tab and a line feed, as a multi-line `bash -c` has: median and
# p90 wall time of each, each one's peak resident memory (GNU time's maximum RSS), the median of
# the per-round ratios and the load average before and after.
# Usage: bench/scan_processes_bench.sh [runs] [extra processes]
#        (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
runs="${1:-50}"
extra="${2:-500}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }

pids=()
cleanup() { ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT
for ((i = 0; i < extra; i++)); do sleep 3600 & pids+=($!); done
perl -e 'sleep 3600' -- $'tab\there' $'multi\nline' & pids+=($!)

work="$(mktemp -d)"
trap 'cleanup; rm -rf "$work"' EXIT
echo "host processes: $(ls -d /proc/[0-9]* 2>/dev/null | wc -l), runs: $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"

run_one() {  # label command...
  local label="$1"; shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >>"$work/$label.us"
  cat "$work/rss" >>"$work/$label.kib"
}

for ((i = 0; i < 3; i++)); do "$engine" scan-processes --max-results 512 >/dev/null; ps -axo pid,ppid,etime,args >/dev/null; done
for ((i = 0; i < runs; i++)); do
  run_one engine "$engine" scan-processes --max-results 512
  run_one ps ps -axo pid,ppid,etime,args
done

stat() {  # file -> "median p90 max"
  sort -n "$1" | awk '{a[NR]=$1} END {m=a[int((NR+1)/2)]; p=a[int(NR*0.9+0.5)]; print m, p, a[NR]}'
}
read -r e_med e_p90 _ < <(stat "$work/engine.us")
read -r p_med p_p90 _ < <(stat "$work/ps.us")
read -r _ _ e_rss < <(stat "$work/engine.kib")
read -r _ _ p_rss < <(stat "$work/ps.kib")
printf "%-16s median %7d µs  p90 %7d µs  peak RSS %6d KiB\n" "scan-processes" "$e_med" "$e_p90" "$e_rss"
printf "%-16s median %7d µs  p90 %7d µs  peak RSS %6d KiB\n" "ps -axo" "$p_med" "$p_p90" "$p_rss"
paste "$work/engine.us" "$work/ps.us" | awk '{print $1 / $2}' | sort -g >"$work/ratio"
awk '{a[NR]=$1} END {printf "ratio to ps (median of per-round ratios): %.2f\n", a[int((NR+1)/2)]}' "$work/ratio"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
