#!/usr/bin/env bash
# The resident-memory probe of a real broker's BuildMain mid-Build against `ps -o rss= -p`: starts
# an accelerated Build (`run-project-build-task --task build --build-accelerator on`, which starts
# the project's broker) on the broker fixture with the fake IDE's BuildMain held before completion,
# waits until the fence shows the request confirmed delivered to a BuildMain, then runs
# `broker_resident_probe_bench --project-root` (paired and interleaved) and ends.
# Everything runs in private mount and PID namespaces with 0700 tmpfs mounts over the account
# home (which also holds the fixture) and the brokers' socket folder, and a tmpfs over the JVMs'
# perf-data folder, so the namespace's end kills the broker and the Build and leaves nothing here.
# Usage: bench/broker_resident_probe.sh [pairs] [classes] [modules]
#        (defaults 300, 200, 2; binaries from $VELMORA_BUILD_DIR, default build-bench/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build-bench}"
engine="$build/src/main/Velmora"
fixture="$build/test-helpers/broker_fixture"
driver="$build/test-helpers/broker_driver"
bench="$build/bench/broker_resident_probe_bench"

if [[ "${1:-}" != --inside ]]; then
  for binary in "$engine" "$fixture" "$driver" "$bench"; do
    [[ -x "$binary" ]] || { echo "missing $binary (cmake --build $build --target Velmora broker_fixture broker_driver velmora_fake_ide broker_resident_probe_bench)" >&2; exit 1; }
  done
  account_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  sockets="/tmp/vljps-$(id -u)"
  perf="/tmp/hsperfdata_$(id -un)"
  mkdir -p -m 0700 "$sockets"
  mkdir -p "$perf"
  exec unshare -m --pid --fork --mount-proc sh -c \
    'mount -t tmpfs -o mode=0700 tmpfs "$1" && mount -t tmpfs -o mode=0700 tmpfs "$2" &&
     mount -t tmpfs -o mode=0755 tmpfs "$3" || exit 125
     shift 3; exec "$1" --inside "$@"' sh "$account_home" "$sockets" "$perf" "$0" "$@"
fi
shift 2
pairs="${1:-300}"
classes="${2:-200}"
modules="${3:-2}"
account_home="$(getent passwd "$(id -u)" | cut -d: -f6)"
work="$account_home/resident-probe-bench"
mkdir -p "$work"
fail() { echo "broker_resident_probe: $*" >&2; exit 1; }

project="$work/project"
ide=$("$fixture" "$project" --modules "$modules" --classes "$classes")
# Long enough for every pair; the namespace's end cuts it short.
echo "sleepBeforeCompletionMs=600000" >"$account_home/.velmora-fake-jps.properties"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $pairs pairs, $classes classes, $modules modules"
"$engine" run-project-build-task --project-root "$project" --application-name Server --ide-app-path "$ide" \
  --task build --build-accelerator on >"$work/build.out" 2>"$work/build.err" &
client=$!

mid_build() { [[ $fence == *'"phase":"building"'* && $fence == *'"request_write_state":"confirmed_delivered"'* ]]; }
for _ in $(seq 6000); do
  fence=$("$driver" fence "$project" 2>/dev/null || true)
  mid_build && break
  kill -0 "$client" 2>/dev/null ||
    fail "the Build ended before it was mid-Build: $(head -c 2000 "$work/build.err") $(head -c 2000 "$work/build.out")"
  sleep 0.05
done
mid_build || fail "no Build confirmed delivered within 300 s: $fence"
echo "mid-Build after $SECONDS s"

status=0
"$bench" --project-root "$project" "$pairs" || status=$?
# Why the broker or BuildMain had no value, the first time each.
grep -rhs --include='*.log' -e VLJPS_ACTIVE_MEMORY -e VLJPS_MEMORY_WINDOW -e VLJPS_RESIDENT_UNAVAILABLE "$account_home" || true
kill -0 "$client" 2>/dev/null || fail "the Build ended during the pairs: $(head -c 2000 "$work/build.out")"
echo "uptime: $(uptime)"
exit "$status"
