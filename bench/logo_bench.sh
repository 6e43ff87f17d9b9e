#!/usr/bin/env bash
# `normalize-logo` of a 2048x2048 PNG logo (a white background around a gradient square, so every
# run decodes, removes the background, crops and encodes) against `gm convert` of the same file
# to PNG, paired and interleaved: the median wall time of each and the median of the per-round
# ratios (target 1.5), with the load average. Each engine run writes into a fresh output
# directory, so none of them reuses an earlier output.
# Usage: bench/logo_bench.sh [runs] (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
runs="${1:-15}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
command -v gm >/dev/null || { echo "gm (graphicsmagick) is needed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
logos="$work/project/modules/configuration/webresources/logos"
mkdir -p "$logos"
gm convert -size 1024x1024 gradient:red-blue -bordercolor white -border 512 "$logos/logo.png"

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < runs; i++)); do
  start=$(now_us)
  "$engine" normalize-logo --project-root "$work/project" --logo-path "$logos/logo.png" --output-dir "$work/out$i" \
    >"$work/report.json"
  echo $(($(now_us) - start)) >>"$work/engine"
  grep -q '"reason":"normalized"' "$work/report.json" || { cat "$work/report.json" >&2; exit 1; }
  start=$(now_us)
  gm convert "$logos/logo.png" "$work/direct.png"
  echo $(($(now_us) - start)) >>"$work/direct"
done
paste "$work/engine" "$work/direct" | awk '{print $1 / $2}' >"$work/ratios"
printf "runs %d  normalize-logo median %d µs  gm convert median %d µs  ratio %.3f (target 1.5)\n" "$runs" \
  "$(median <"$work/engine")" "$(median <"$work/direct")" "$(median <"$work/ratios")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
