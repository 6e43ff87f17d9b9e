#!/usr/bin/env bash
# `Velmora inspect-server-memory-batch` with 32 targets against 32 runs of `inspect-server-memory`
# (the app's fallback), each target a project whose server runs: median wall time of each over
# the runs, and how many times each reads the process table (listings of /proc, by strace).
# Goal: one process observation for the batch, wall time at most 1/5 of the 32 single runs.
# Usage: bench/server_memory_batch_bench.sh [runs]   (the engine and the fake_process helper from
#        $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
helper="$build/test-helpers/fake_process"
runs="${1:-5}"
targets=32
[[ -x "$engine" && -x "$helper" ]] || { echo "build the engine and the test helpers first (scripts/build)" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() { ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
base="$(cd "$work" && pwd -P)"
export VELMORA_SERVER_MEMORY_TUNING_PATH="$base/store/server-memory-tuning.json"

# A fake JDK whose java is the helper (any argument vector, sleeps until killed); one project
# and one running server per target.
mkdir -p "$base/jdk/bin"
cp "$helper" "$base/jdk/bin/java"
main=com.zedorizid.commons.jetty.GWServerJettyServerMain
json="["
for ((i = 0; i < targets; i++)); do
  project="$base/project$i"
  port=$((30000 + i))
  mkdir -p "$project/modules/configuration" "$project/.idea"
  echo "product.name=PolicyCenter" >"$project/modules/configuration/product.properties"
  cat >"$project/.idea/workspace.xml" <<XML
<project version="4"><component name="RunManager"><configuration name="Server" type="Application" factoryName="Application"><option name="MAIN_CLASS_NAME" value="$main"/><option name="VM_PARAMETERS" value="-Xms1g -Xmx2g -Dgw.port=$port -Dgw.pc.env=dev"/><option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/><option name="ALTERNATIVE_JRE_PATH" value="$base/jdk"/></configuration></component></project>
XML
  "$base/jdk/bin/java" -Xms1g -Xmx2g -Dgw.port=$port -Dgw.pc.env=dev -Dgw.devroot.dir="$project" "$main" >/dev/null &
  pids+=($!)
  ((i)) && json+=","
  json+="[\"$project\",\"Server\",\"dev\"]"
done
json+="]"
sleep 1

singles() {
  for ((i = 0; i < targets; i++)); do
    "$engine" inspect-server-memory --project-root "$base/project$i" --application-name Server --environment dev
  done
}
batch() { "$engine" inspect-server-memory-batch --targets-json "$json"; }

live="$(batch | grep -c '"current_live_launch"')"
echo "targets: $targets, with a live launch in the batch: $live, host processes: $(ls -d /proc/[0-9]* | wc -l)"
elapsed() {  # function -> microseconds
  local start end
  start=$(date +%s%N)
  "$1" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
: >"$work/singles.us"
: >"$work/batch.us"
for ((r = 0; r < runs; r++)); do
  elapsed singles >>"$work/singles.us"
  elapsed batch >>"$work/batch.us"
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1000 }'; }
listings() {  # function -> listings of /proc
  strace -f -qq --seccomp-bpf -e trace=openat -o "$work/trace" bash -c "$(declare -f "$1"); $(declare -p engine base json targets); $1" \
    >/dev/null 2>&1 || true
  grep -c '"/proc", O_RDONLY' "$work/trace" || true
}
echo "32 x inspect-server-memory: median $(median "$work/singles.us") ms, /proc listings $(listings singles)"
echo "inspect-server-memory-batch: median $(median "$work/batch.us") ms, /proc listings $(listings batch)"
