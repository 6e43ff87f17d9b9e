#!/usr/bin/env bash
# The Projects page at rest with a project selected whose start script names a Studio that is not
# running, fresh preferences (the Build Accelerator on by default): the app on a virtual display
# over the built engine behind a recording shim, one minute after its discovery's own changes have
# settled. Prints the engine runs of that minute (the process scans among them), the app's own CPU
# and its engine children's as shares of one core, its resident memory at the start and end of the
# minute, and the load average. Target: the scans and the discovery's 30-second polling, no
# automatic change (the view test ProjectsPageAtRestInTheSignedApp holds the same bar).
# Usage: bench/app/projects_page_at_rest_bench.sh [rounds]   (the tests from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tests="${VELMORA_BUILD_DIR:-$root/build}/shells/macos/tests/mac_views_tests"
[[ -x "$tests" ]] || { echo "build mac_views_tests first (scripts/build --target mac_views_tests)" >&2; exit 1; }
for _ in $(seq "${1:-1}"); do
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$tests" --gtest_filter='ProjectsPageAtRestInTheSignedApp.*' | grep -E '^at rest 60 s:|FAILED' || true
done
