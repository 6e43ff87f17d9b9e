#!/usr/bin/env bash
# A fixed-route Build through the engine (`run-project-build-task --task build`, Build Accelerator
# off, no Studio) against the same fake gwb wrapper (tests/helpers/fake_gwb.sh) run directly with
# the arguments and environment the engine bound, paired and interleaved, for fake builds of 0 s
# and of a given length: median wall time of each, the median added time per Build and the median
# of the per-round ratios. The engine's added time is split by the wall clock at points outside
# the engine: the wrapper's own start and exit (its CLOCK knob), the last write of the build-memory
# registry (the settlement of the run's reservation) and the write of the RAvuz build receipt
# (after the alignment). So the split reads: before the wrapper starts (process observations,
# plans, leases, admission and the hand-off inside the exec gate), settlement, alignment with the
# receipt, and the engine's exit. File times have the kernel's coarse clock (a few ms).
# The engine runs in private mount and PID namespaces with a tmpfs over
# the account's home and a temporary HOME, so nothing of the run stays on this machine.
# Usage: bench/project_build_bench.sh [runs of 0 s] [runs of the long build] [seconds of the long build]
#        (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
short_runs="${1:-20}"
long_runs="${2:-3}"
long_seconds="${3:-10}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
jdk=$(readlink -f /usr/lib/jvm/java-17-openjdk-amd64 2>/dev/null || readlink -f /usr/lib/jvm/default-java)
account_home=$(getent passwd "$(id -u)" | cut -d: -f6)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project/modules/configuration/plugins/Gosu" "$project/modules/configuration/out/production" \
  "$project/.idea/runConfigurations" "$project/.idea/settings/system/log" "$work/home"
echo "product.name=bench" >"$project/modules/configuration/product.properties"
cat >"$project/.idea/runConfigurations/Server.xml" <<XML
<component name="ProjectRunConfigurationManager">
  <configuration default="false" name="Server" type="Application" factoryName="Application">
    <option name="ALTERNATIVE_JRE_PATH" value="$jdk" />
    <option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true" />
    <option name="MAIN_CLASS_NAME" value="com.zedorizid.commons.jetty.GWServerJettyServerMain" />
    <module name="configuration" />
    <method v="2" />
  </configuration>
</component>
XML
cat >"$project/.idea/modules.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<project version="4">
  <component name="ProjectModuleManager">
    <modules>
      <module fileurl="file://$PROJECT_DIR$/modules/configuration/configuration.iml" filepath="$PROJECT_DIR$/modules/configuration/configuration.iml" />
    </modules>
  </component>
</project>
XML
cat >"$project/modules/configuration/configuration.iml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<module type="JAVA_MODULE" version="4">
  <component name="NewModuleRootManager" inherit-compiler-output="false">
    <output url="file://$MODULE_DIR$/out/production" />
  </component>
</module>
XML
cat >"$project/.idea/compiler.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<project version="4">
  <component name="CompilerConfiguration">
    <option name="BUILD_PROCESS_HEAP_SIZE" value="4096" />
  </component>
</project>
XML
echo "org.gradle.jvmargs=-Xmx2g -Dfile.encoding=UTF-8" >"$project/gradle.properties"
printf '2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD PROCESS); errors: 0\n' \
  >"$project/.idea/settings/system/log/idea.log"
install -m 0755 "$root/tests/helpers/fake_gwb.sh" "$project/gwb"

engine_build() {
  HOME="$work/home" unshare -m --pid --fork --mount-proc sh -c \
    'mount -t tmpfs -o mode=0700 tmpfs "$1" && shift && exec "$@"' sh "$account_home" \
    "$engine" run-project-build-task --project-root "$project" --application-name Server --task build >/dev/null
}

# One engine Build gives the exact bound command; the direct run repeats it.
echo "GCLASSES='a/A.class b.gs'" >"$project/fake-gwb.conf"
engine_build
mapfile -t bound_args < <(sed -n '/^call$/,/^end$/p' "$project/fake-gwb.log" | sed -n 's/^arg: //p')
gradle_opts=$(sed -n 's/^GRADLE_OPTS=//p' "$project/fake-gwb.log" | head -1)
direct_build() {
  (cd "$project" && env -i PATH=/usr/bin:/bin HOME="$work/home" JAVA_HOME="$jdk" PROJECT_JAVA_HOME="$jdk" \
    GRADLE_OPTS="$gradle_opts" ./gwb "${bound_args[@]}" >/dev/null)
}

now_us() { echo $(($(date +%s%N) / 1000)); }
registry="$work/home/Library/Application Support/Velmora/build-memory-admission/reservations.v1.json"
receipt="$project/.idea/settings/system/velmora/ravuz-build-authority.json"
mtime_us() { stat -c %.6Y "$1" | tr -d .; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {  # label runs seconds
  local label="$1" runs="$2" seconds="$3" start end child_start child_end settled recorded
  printf "GCLASSES='a/A.class b.gs'\nCLOCK=1\n" >"$project/fake-gwb.conf"
  [[ "$seconds" == 0 ]] || echo "SLEEP=$seconds" >>"$project/fake-gwb.conf"
  engine_build; direct_build
  for ((i = 0; i < runs; i++)); do
    start=$(now_us); engine_build; end=$(now_us); echo $((end - start)) >>"$work/$label.engine"
    child_start=$(($(sed -n 's/^clock-start: //p' "$project/fake-gwb.log" | tail -1) / 1000))
    child_end=$(($(sed -n 's/^clock-end: //p' "$project/fake-gwb.log" | tail -1) / 1000))
    settled=$(mtime_us "$registry")
    recorded=$(mtime_us "$receipt")
    echo "$((child_start - start)) $((settled - child_end)) $((recorded - settled)) $((end - recorded))" \
      >>"$work/$label.split"
    start=$(now_us); direct_build; echo $(($(now_us) - start)) >>"$work/$label.direct"
  done
  local e d
  e=$(median <"$work/$label.engine")
  d=$(median <"$work/$label.direct")
  paste "$work/$label.engine" "$work/$label.direct" | awk '{print $1 - $2, $1 / $2}' >"$work/$label.pairs"
  local added ratio
  added=$(cut -d' ' -f1 "$work/$label.pairs" | median)
  ratio=$(cut -d' ' -f2 "$work/$label.pairs" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf "%-10s runs %3d  engine median %9d µs  direct median %9d µs  added %8d µs  ratio %.3f\n" \
    "$label" "$runs" "$e" "$d" "$added" "$ratio"
  printf "%-10s medians: before the wrapper %d µs, settlement %d µs, alignment and receipt %d µs, exit %d µs\n" \
    "$label" "$(cut -d' ' -f1 "$work/$label.split" | median)" "$(cut -d' ' -f2 "$work/$label.split" | median)" \
    "$(cut -d' ' -f3 "$work/$label.split" | median)" "$(cut -d' ' -f4 "$work/$label.split" | median)"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "0 s" "$short_runs" 0
measure "${long_seconds} s" "$long_runs" "$long_seconds"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
