#!/usr/bin/env bash
# Start-up cost of the engine: `Velmora --help` and `Velmora scan-processes --help` against
# /bin/true. Uses hyperfine when installed (apt-get install hyperfine), else a timed loop.
# Usage: bench/startup_bench.sh [runs]   (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
runs="${1:-300}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }

if command -v hyperfine >/dev/null; then
  exec hyperfine -N --warmup 20 --runs "$runs" \
    "/bin/true" "$engine --help" "$engine scan-processes --help"
fi

for command in "/bin/true" "$engine --help" "$engine scan-processes --help"; do
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do $command >/dev/null; done
  end=$(date +%s%N)
  echo "$command: $(( (end - start) / runs / 1000 )) µs per run (mean of $runs)"
done
