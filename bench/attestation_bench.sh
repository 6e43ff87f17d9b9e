#!/usr/bin/env bash
# The attested builder against the fake BuildMain's own main, each a fresh RESCAN build under the
# real build controller, interleaved: COMMIT to RESULT at 2,000 generated classes (their ratio)
# and at one class (the time the seal adds, p50). Prints the medians and the load average.
# Usage: bench/attestation_bench.sh [rounds]   (from $VELMORA_BUILD_DIR, default build-bench/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build-bench}"
rounds="${1:-5}"
cmake --build "$build" -j4 --target attestation_bench velmora_fake_ide >/dev/null
"$build/bench/attestation_bench" "$rounds"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
