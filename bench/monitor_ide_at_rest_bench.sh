#!/usr/bin/env bash
# `Velmora monitor-ide` at rest: a project with no IDE running, watched for a while; the CPU the
# monitor and the `ps` runs it reaps take, as a share of one core, and whether any file of the
# project changed meanwhile (the monitor must write nothing at rest).
# Usage: bench/monitor_ide_at_rest_bench.sh [seconds] [processes]   (the engine from $VELMORA_BUILD_DIR,
# default build/). With `processes`, the monitor runs in a private PID namespace (unshare, root)
# beside that many idle processes: a host of a known size, without the processes (and the Studios
# of other checkouts) a shared machine runs meanwhile.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
seconds="${1:-60}"
processes="${2:-}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
if [[ -n "$processes" && -z "${MONITOR_IDE_BENCH_PRIVATE:-}" ]]; then
  exec env MONITOR_IDE_BENCH_PRIVATE=1 unshare --pid --fork --mount-proc "$0" "$seconds" "$processes"
fi
idle=()
if [[ -n "$processes" ]]; then
  for _ in $(seq 1 "$processes"); do sleep 100000 & idle+=($!); done
fi

work="$(mktemp -d)"
monitor=""
trap '[[ -n "$monitor" ]] && kill "$monitor" 2>/dev/null; [[ ${#idle[@]} -gt 0 ]] && kill "${idle[@]}" 2>/dev/null; rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project/modules/configuration" "$project/.idea/settings/config/options"
printf 'product.name=PolicyCenter\n' >"$project/modules/configuration/product.properties"
printf -- '-Xmx2g\n' >"$project/.idea/studio.vmoptions"
touch "$work/marker"

"$engine" monitor-ide --project-root "$project" >"$work/out" 2>"$work/err" &
monitor=$!
sleep 1
# utime, stime, cutime, cstime: fields 14-17 of /proc/<pid>/stat (after the command name).
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$monitor/stat"; }
start_ticks=$(ticks)
start_ns=$(date +%s%N)
sleep "$seconds"
end_ticks=$(ticks)
end_ns=$(date +%s%N)
kill -INT "$monitor"
status=0
wait "$monitor" || status=$?
monitor=""
hz=$(getconf CLK_TCK)
python3 - "$start_ticks" "$end_ticks" "$start_ns" "$end_ns" "$hz" <<'PY'
import sys
t0, t1, n0, n1, hz = map(int, sys.argv[1:6])
cpu = (t1 - t0) / hz
wall = (n1 - n0) / 1e9
print(f"monitor-ide at rest: {cpu:.2f} CPU-s over {wall:.1f} s = {100 * cpu / wall:.3f} % of a core (target <= 0.5 %)")
PY
changed=$(find "$project" -newer "$work/marker" | wc -l)
echo "files changed under the project: $changed; exit status on SIGINT: $status; output bytes: $(cat "$work/out" "$work/err" | wc -c)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); processes listed: $(ls /proc | grep -c '^[0-9]')${processes:+ (private PID namespace)}"
