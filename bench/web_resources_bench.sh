#!/usr/bin/env bash
# `run-project-web-resources` through the engine against the same fake gwb wrapper run directly
# with the arguments and environment the engine bound (sourced by /bin/sh with `$0` "./.", the
# project SDK as JAVA_HOME, the project Node bin first on PATH, the Gradle options), paired and
# interleaved: median wall time of each, the median added time per run and the median of the
# per-round ratios. The wrapper prints its environment and runs the JDK's `java -version`, as the
# tests' fixture does, so both sides start one JVM. Both run in private mount and PID namespaces
# with a tmpfs over the account's home (the engine's Build Accelerator leases live there) and a
# private TMPDIR, so nothing of the run stays on this machine.
# Usage: bench/web_resources_bench.sh [runs] (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
runs="${1:-20}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
jdk=$(readlink -f /usr/lib/jvm/java-17-openjdk-amd64)
account_home=$(getent passwd "$(id -u)" | cut -d: -f6)

source "$root/bench/web_resources_fixture.sh"
cat >"$project/gwb" <<'SH'
#!/bin/sh
echo "args: $0 $*"
echo "cwd: $(pwd)"
echo "JAVA_HOME=$JAVA_HOME"
echo "PATH=$PATH"
echo "GRADLE_OPTS=$GRADLE_OPTS"
echo "_JAVA_OPTIONS=$_JAVA_OPTIONS"
"$JAVA_HOME/bin/java" -version 2>&1
node
SH
chmod 0700 "$project/gwb"

engine_run() {
  private "$engine" run-project-web-resources --project-root "$project" >"$work/report.json"
}

# One engine run gives the exact bound environment; the direct run repeats it.
engine_run
grep -q '"status": "completed"' "$work/report.json" || { cat "$work/report.json" >&2; exit 1; }
bound_path=$(python3 -c 'import json,sys; out=json.load(open(sys.argv[1]))["stdout"]; print([l[5:] for l in out.splitlines() if l.startswith("PATH=")][0])' "$work/report.json")
registry="$work/tmp/velmora-web-resources-direct"
mkdir -m 0700 "$registry"
direct_run() {
  private env -i PATH="$bound_path" HOME="$work/home" JAVA_HOME="$jdk" PROJECT_JAVA_HOME="$jdk" \
    GRADLE_OPTS="-Dorg.gradle.daemon=false '-Dorg.gradle.daemon.registry.base=$registry'" \
    _JAVA_OPTIONS=-Dorg.gradle.native=false \
    /bin/sh -c 'cd "$1" && /bin/sh -c ". ./gwb" ./. webResources -Dgw.webapp.dir=idea/webapp -Pprod=true' sh "$project" \
    >/dev/null
}

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
direct_run
for ((i = 0; i < runs; i++)); do
  start=$(now_us); engine_run; echo $(($(now_us) - start)) >>"$work/engine"
  start=$(now_us); direct_run; echo $(($(now_us) - start)) >>"$work/direct"
done
paste "$work/engine" "$work/direct" | awk '{print $1 - $2, $1 / $2}' >"$work/pairs"
printf "runs %d  engine median %d µs  direct median %d µs  added %d µs (target 150000, moonshot 50000)  ratio %.3f\n" \
  "$runs" "$(median <"$work/engine")" "$(median <"$work/direct")" "$(cut -d' ' -f1 "$work/pairs" | median)" \
  "$(cut -d' ' -f2 "$work/pairs" | median)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
