#!/usr/bin/env bash
# The build's cost: a clean build of everything (ccache off) and a one-line change in an engine
# source rebuilt and relinked with the engine's tests, each with its wall time, the CPU seconds of
# every compile and link, the peak resident memory of the whole build and the load average.
#
#   bench/build_time.sh [source tree] [jobs]
#
# The tree defaults to this checkout; jobs default to the build's own default (its job pools).
# The build goes to a folder of its own under /tmp, removed afterwards (VELMORA_BENCH_KEEP=1 keeps
# it). VELMORA_BENCH_CHANGE names the sources a change touches, one after the other (relative to
# the tree; by default the heaviest engine unit and a small one);
# VELMORA_BENCH_CMAKE_ARGS adds configure arguments; VELMORA_BENCH_BUILD names the build folder
# (kept; "$tree/build" lets ccache serve the warm-up of VELMORA_BENCH_STEPS=change). VELMORA_BENCH_STEPS=change measures the change
# alone, on a tree first built through ccache (its compiles and links are then not itemised).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tree="$(cd "${1:-$here/..}" && pwd)"
jobs="${2:-}"
changes="${VELMORA_BENCH_CHANGE:-src/ide_discovery/records.cpp src/paths/display.cpp}"
change=""
out="$(mktemp -d /tmp/velmora-build-time.XXXXXX)"
build="${VELMORA_BENCH_BUILD:-$out/build}"
units="$out/units.log"
backup=""
cleanup() {
  [ -n "$backup" ] && [ -f "$backup" ] && mv "$backup" "$tree/$change"
  if [ "${VELMORA_BENCH_KEEP:-0}" = 1 ]; then
    echo "kept: $out"
  else
    rm -rf "$out"
  fi
}
trap cleanup EXIT
steps="${VELMORA_BENCH_STEPS:-clean change}"

# The build's compiler is this recorder: every compile and link through it leaves its CPU seconds
# and peak memory in the units log (ccache, where the tree asks for it, is off and runs it as is).
recorder="$out/c++"
printf '%s\n' '#!/bin/sh' 'name=""' 'prev=""' \
  'for a in "$@"; do [ "$prev" = "-o" ] && name="$a"; prev="$a"; done' \
  'exec /usr/bin/time -a -o "$VELMORA_BENCH_UNITS" -f "%U %S %M %e $name" /usr/bin/c++ "$@"' >"$recorder"
chmod +x "$recorder"
export VELMORA_BENCH_UNITS="$units"

# Sums the resident memory of every process in the build's session, twice a second; keeps the peak.
sample_peak() {
  set +e +o pipefail
  local sid=$1 peak=0 now
  while kill -0 "$sid" 2>/dev/null; do
    now=$(ps -s "$sid" -o rss= 2>/dev/null | awk '{s += $1} END {printf "%d\n", s}')
    [ "$now" -gt "$peak" ] && peak=$now
    echo "$peak" >"$out/peak"
    sleep 0.5
  done
}

# Runs "$@" in a session of its own and prints its wall time, the CPU seconds of its compiles and
# links and of everything it ran, the peak memory, and the load average before and after.
measure() {
  local label=$1
  local file="${1//[^A-Za-z0-9_.-]/_}"
  shift
  : >"$units"
  echo 0 >"$out/peak"
  local load start end rc=0
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  start=$(date +%s.%N)
  setsid /usr/bin/time -o "$out/$file.time" -f "%U %S" "$@" >"$out/$file.out" 2>&1 &
  local pid=$!
  sample_peak "$pid" &
  local sampler=$!
  wait "$pid" || rc=$?
  end=$(date +%s.%N)
  wait "$sampler" 2>/dev/null || true
  if [ "$rc" != 0 ]; then
    tail -30 "$out/$file.out" >&2
    echo "$label: the build failed ($rc)" >&2
    exit 1
  fi
  awk -v label="$label" -v wall="$(echo "$end - $start" | bc)" -v peak="$(cat "$out/peak")" \
    -v all="$(awk '{print $1 + $2}' "$out/$file.time")" -v load="$load" -v after="$(cut -d' ' -f1-3 /proc/loadavg)" '
    { cpu += $1 + $2; n++; if ($1 + $2 > max) { max = $1 + $2; maxname = $5 }
      if ($3 > rss) { rss = $3; rssname = $5 } }
    END {
      printf "%s: wall %.1f s (%.2f min); compiles and links %.0f CPU-s (%.1f CPU-min) in %d calls, %.0f CPU-s in all\n",
        label, wall, wall / 60, cpu, cpu / 60, n, all
      printf "  peak build memory %.2f GiB; load average before %s, after %s\n", peak / 1048576, load, after
      printf "  slowest call %.1f CPU-s (%s); largest call %.2f GiB (%s)\n", max, maxname, rss / 1048576, rssname
    }' "$units"
  cp "$units" "$out/$file.units"
}

export CCACHE_DISABLE=1
echo "tree $tree ($(git -C "$tree" rev-parse --short HEAD 2>/dev/null || echo '?')), $(nproc) cores," \
  "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), jobs ${jobs:-from the job pools}"
if [[ " $steps " == *" clean "* ]]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=ON \
    -DCMAKE_CXX_COMPILER="$recorder" ${VELMORA_BENCH_CMAKE_ARGS:-} >"$out/configure.out"
  measure clean cmake --build "$build" ${jobs:+-j "$jobs"}
  over="$(awk '$1 + $2 > 15 { printf "    %6.1f CPU-s  %s\n", $1 + $2, $5 }' "$out/clean.units" | sort -rn)"
  echo "  calls over 15 CPU-s: $(printf '%s' "$over" | grep -c . || true)"
  if [ -n "$over" ]; then printf '%s\n' "$over" | head -25; fi
  echo "  build tree $(du -sh "$build" | cut -f1)"
else
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=ON \
    ${VELMORA_BENCH_CMAKE_ARGS:-} >"$out/configure.out"
  env -u CCACHE_DISABLE cmake --build "$build" ${jobs:+-j "$jobs"} >"$out/warm.out" 2>&1 || { tail -30 "$out/warm.out" >&2; exit 1; }
fi

# A one-line change: a comment added to one engine source, then everything that depends on it
# (the engine, the programs and tests that link it) rebuilt.
for change in $changes; do
  backup="$out/changed.orig"
  cp -p "$tree/$change" "$backup"
  echo "// build-time bench" >>"$tree/$change"
  measure "change $change" cmake --build "$build" ${jobs:+-j "$jobs"}
  mv "$backup" "$tree/$change"
  backup=""
done
