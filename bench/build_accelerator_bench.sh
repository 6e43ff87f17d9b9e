#!/usr/bin/env bash
# The Build Accelerator's observers and the Gradle bridges, paired and interleaved, the one-minute
# load average noted beside each figure:
#   a  `inspect-build-accelerator` of a READY broker (prepare-build-accelerator first) against
#      `scan-processes` on the same host: p50 and p90 of the wall time, ratio of the p50s
#   b  `watch-build-accelerator-batch` with 32 targets (one READY broker, 31 projects without one)
#      for $watch seconds (default 120) after its first pass: its CPU time (user + system) as a
#      share of one core, and how many of the window's records read broker_unhealthy
#   c  the gradle fixture's `gradle --offline --no-daemon :modules:configuration:runServer`, bridged
#      (the runServer init script with JVM arguments, minimum heap and working directory) against
#      unbridged: p50 of each and their ratio
#   d  `verify-gradle-bootstrap` of an installed bridge against `Velmora --help`: p50s and ratio
# Everything runs in private mount and PID namespaces with a 0700 tmpfs over the account home and
# an overlay over /etc, so no broker, lock file or installed bridge stays on this machine.
# Usage: bench/build_accelerator_bench.sh [runs] [watch seconds] [cases]
#        (defaults 20, 120, "a b c d"; binaries from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
fixture="$build/test-helpers/broker_fixture"

if [[ "${1:-}" != --inside ]]; then
  for binary in "$engine" "$fixture"; do
    [[ -x "$binary" ]] || { echo "missing $binary (scripts/build --target Velmora broker_fixture)" >&2; exit 1; }
  done
  account_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  sockets="/tmp/vljps-$(id -u)"
  mkdir -p -m 0700 "$sockets"
  exec unshare -m --pid --fork --mount-proc sh -c \
    'mount -t tmpfs -o mode=0700 tmpfs "$1" && mount -t tmpfs -o mode=0700 tmpfs "$2" || exit 125
     layer=$(mktemp -d) && mount -t tmpfs tmpfs "$layer" && mkdir "$layer/u" "$layer/w" &&
     mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/u,workdir=$layer/w" /etc || exit 125
     shift 2; exec "$1" --inside "$@"' sh "$account_home" "$sockets" "$0" "$@"
fi
shift 2
runs="${1:-20}"
watch_seconds="${2:-120}"
cases="${3:-a b c d}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }
load1() { cut -d' ' -f1 /proc/loadavg; }
fail() { echo "build_accelerator_bench: $*" >&2; exit 1; }
# timed LABEL COMMAND...: one run's wall time in ms appended to $work/LABEL, loads to LABEL.load.
timed() {
  local label="$1" start end
  shift
  start=$(now_us)
  "$@" >/dev/null 2>"$work/last.err" || fail "$label failed: $(head -c 600 "$work/last.err")"
  end=$(now_us)
  echo $(((end - start) / 1000)) >>"$work/$label"
  load1 >>"$work/$label.load"
}
percentile() { sort -n "$work/$1" | awk -v p="$2" '{v[NR]=$1} END {i=int((NR-1)*p+0.5)+1; print v[i]}'; }
mean_load() { awk '{s+=$1} END {printf "%.2f", s/NR}' "$work/$1.load"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }

project="$work/project"
"$fixture" "$project" --modules 2 --classes 4 >"$project.ide"
ide=$(cat "$project.ide")
selection=(--project-root "$project" --application-name Server --ide-app-path "$ide")

if [[ " $cases " == *" a "* ]]; then
  "$engine" prepare-build-accelerator "${selection[@]}" >/dev/null 2>"$work/prepare.err" ||
    fail "prepare: $(head -c 2000 "$work/prepare.err")"
  for _ in $(seq "$runs"); do
    timed inspect "$engine" inspect-build-accelerator "${selection[@]}"
    timed scan "$engine" scan-processes
  done
  echo "a inspect-build-accelerator p50 $(percentile inspect 0.5) ms p90 $(percentile inspect 0.9) ms (load $(mean_load inspect));" \
    "scan-processes p50 $(percentile scan 0.5) ms p90 $(percentile scan 0.9) ms (load $(mean_load scan));" \
    "ratio $(ratio "$(percentile inspect 0.5)" "$(percentile scan 0.5)")"
fi

if [[ " $cases " == *" b "* ]]; then
  targets="[{\"target_id\":\"t0\",\"project_root\":\"$project\",\"application_name\":\"Server\",\"ide_app_path\":\"$ide\"}"
  for index in $(seq 1 31); do
    other="$work/p$index"
    "$fixture" "$other" >"$other.ide"
    targets+=",{\"target_id\":\"t$index\",\"project_root\":\"$other\",\"application_name\":\"Server\",\"ide_app_path\":\"$(cat "$other.ide")\"}"
  done
  targets+="]"
  load_before=$(load1)
  "$engine" watch-build-accelerator-batch --targets-json "$targets" --parent-pid $$ >"$work/batch.out" 2>"$work/batch.err" &
  watcher=$!
  # The first pass observes every target (resolving each afresh, probe JVMs included); the share
  # counts the steady state after it, from the moment every target has its first record.
  for _ in $(seq 600); do
    [[ $(wc -l <"$work/batch.out") -ge 32 ]] && break
    kill -0 "$watcher" 2>/dev/null || fail "watch-build-accelerator-batch ended: $(head -c 600 "$work/batch.err")"
    sleep 0.5
  done
  [[ $(wc -l <"$work/batch.out") -ge 32 ]] || fail "the first pass did not observe every target within 300 s"
  first_pass_lines=$(wc -l <"$work/batch.out")
  ticks() { awk '{print $14 + $15}' "/proc/$watcher/stat"; }
  first=$(ticks)
  sleep "$watch_seconds"
  last=$(ticks)
  kill -TERM "$watcher"
  wait "$watcher" || true
  hz=$(getconf CLK_TCK)
  echo "b watch-build-accelerator-batch 32 targets, ${watch_seconds} s: $(awk -v t=$((last - first)) -v hz="$hz" -v s="$watch_seconds" \
    'BEGIN {printf "%.3f", 100 * t / hz / s}') % of one core (load $load_before -> $(load1)), $(($(wc -l <"$work/batch.out") - first_pass_lines)) records in the window," \
    "$(tail -n +$((first_pass_lines + 1)) "$work/batch.out" | grep -c broker_unhealthy || true) of them broker_unhealthy"
fi

if [[ " $cases " == *" c "* ]] && command -v gradle >/dev/null; then
  g="$work/gradle"
  mkdir -p "$g/buildSrc/src/main/groovy/com/zedorizid/studio/gradle" "$g/modules/configuration" "$g/classes"
  echo "include 'modules:configuration'" >"$g/settings.gradle"
  printf '%s\n' "task runServer(type: JavaExec) {" "  classpath = files(rootProject.file('classes'))" \
    "  main = 'ServerMain'" "}" >"$g/modules/configuration/build.gradle"
  printf '%s\n' 'public class ServerMain { public static void main(String[] a) {' \
    '  System.out.println(System.getProperty("user.dir")); } }' >"$g/ServerMain.java"
  javac -d "$g/classes" "$g/ServerMain.java"
  export GRADLE_USER_HOME="$work/gradle-home"
  b64() { printf %s "$1" | base64 -w0 | tr '+/' '-_' | tr -d '='; }
  plain() { (cd "$g" && gradle --offline --no-daemon -q :modules:configuration:runServer); }
  bridged() {
    (cd "$g" && VELMORA_GRADLE_BRIDGE_VERSION=1 VELMORA_GRADLE_BRIDGE_TASK_PATH=:modules:configuration:runServer \
      VELMORA_GRADLE_BRIDGE_MIN_HEAP=64m VELMORA_GRADLE_BRIDGE_JVM_ARGS_B64="$(b64 '["-Dvelmora.bench=1"]')" \
      VELMORA_GRADLE_BRIDGE_WORKING_DIRECTORY_B64="$(b64 "$work")" \
      gradle --offline --no-daemon -q --init-script "$root/resources/gradle/velmora-init-v1.gradle" :modules:configuration:runServer)
  }
  plain >/dev/null 2>&1 || true
  gradle_runs=$(((runs + 3) / 4))
  for _ in $(seq "$gradle_runs"); do
    timed unbridged plain
    timed bridged bridged
  done
  echo "c gradle runServer ($gradle_runs pairs) bridged p50 $(percentile bridged 0.5) ms (load $(mean_load bridged));" \
    "unbridged p50 $(percentile unbridged 0.5) ms (load $(mean_load unbridged));" \
    "ratio $(ratio "$(percentile bridged 0.5)" "$(percentile unbridged 0.5)")"
fi

if [[ " $cases " == *" d "* ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    "$engine" install-gradle-bootstrap >/dev/null 2>"$work/install.err" || fail "install: $(cat "$work/install.err")"
    for _ in $(seq "$runs"); do
      timed verify "$engine" verify-gradle-bootstrap
      timed help "$engine" --help
    done
    echo "d verify-gradle-bootstrap p50 $(percentile verify 0.5) ms (load $(mean_load verify));" \
      "Velmora --help p50 $(percentile help 0.5) ms (load $(mean_load help));" \
      "ratio $(ratio "$(percentile verify 0.5)" "$(percentile help 0.5)")"
  else
    echo "d skipped: installing the bridge needs root"
  fi
fi
