#!/usr/bin/env bash
# Accelerated Builds (`run-project-build-task --task build --build-accelerator on`) on the broker
# fixture (the fake IDE's BuildMain compiling with javac on the host JDK), wall time of the whole
# engine call, against cold Builds. The Build Accelerator's off route runs the project's gwb, which
# compiles no Java here, so the cold case is the same accelerated call with no broker running: it
# starts the broker, which preloads its controller and BuildMain before it builds.
#   a  cold first-ever: fresh fixture and fresh account home, no outputs
#   b  cold incremental: no broker, outputs present, one file changed
#   c  warm, one file changed
#   d  warm, nothing changed
#   e  warm, one file fixed after a Build that met a compile error (the failed Build is "e-error")
#   f  first Build after the broker was killed (SIGKILL), one file changed
#   g  two projects' warm brokers, one file changed in each, both Builds at once
#   i  warm, one file changed, the round's other half with $idle (default 64) silent connections held
#      on the broker's socket ("i-idle"; the plain half is "i-plain"): a holder keeps them open,
#      opening a new one whenever the broker lets one go
#   t  traced warm Builds, one file changed or nothing ("trace-c", "trace-d"): phase times below
#   h  the builder alone, warm (connected, its parameters held back until the edit is made), on a
#      copy of the fixture: one file changed given as an FS event ("h-delta") against a rescan
#      ("h-rescan"), through the fake IDE's build-manager harness
#   gradle  Gradle's warm daemon (Debian's gradle, `apt-get install gradle`) on a copy of the
#      fixture's sources written as a build of one project per module, one file changed as in c
# b, c, d, h and gradle run interleaved, one of each a round (h and gradle when named among the
# cases; "bcd" alone runs b, c and d); every warm Build waits for the replacement preload to reach
# READY first. Each Build is checked to have gone through the broker. c and d are also timed phase
# by phase from outside, with no tracer: the fence file's request write state (the STAGE written,
# the delivery confirmed) and its pair (settled), the exits of the controller and BuildMain it
# names (polled every millisecond), and the times of the edited class and of fs_state.dat. Per case:
# p50 and p90 of the wall time, the ratio of p50 to b's, the p50 of the broker's own Build
# duration (its report's "{} ms"), and the mean of the one-minute load average after each run.
# Everything runs in private mount and PID namespaces with a 0700 tmpfs over the account home
# (a new one stacked for each first-ever Build) and over the brokers' socket folder, so the
# namespace's end kills every broker and nothing stays on this machine.
# Usage: bench/broker_warm_vs_cold.sh [runs] [class counts] [modules] [cases]
#        (defaults 10, "5000 20000", 4, "bcd h gradle a e f g t"; binaries from $VELMORA_BUILD_DIR,
#        default build/; case i only when named, with $idle connections)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
fixture="$build/test-helpers/broker_fixture"
driver="$build/test-helpers/broker_driver"

if [[ "${1:-}" != --inside ]]; then
  for binary in "$engine" "$fixture" "$driver"; do
    [[ -x "$binary" ]] || { echo "missing $binary (scripts/build --target Velmora broker_fixture broker_driver velmora_fake_ide)" >&2; exit 1; }
  done
  account_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  # The brokers' sockets live in a fixed folder under /tmp: a killed broker's would stay there.
  sockets="/tmp/vljps-$(id -u)"
  mkdir -p -m 0700 "$sockets"
  exec unshare -m --pid --fork --mount-proc sh -c \
    'mount -t tmpfs -o mode=0700 tmpfs "$1" && mount -t tmpfs -o mode=0700 tmpfs "$2" || exit 125
     shift 2; exec "$1" --inside "$@"' sh "$account_home" "$sockets" "$0" "$@"
fi
account_home="$(getent passwd "$(id -u)" | cut -d: -f6)"
shift 2
runs="${1:-10}"
sizes="${2:-5000 20000}"
modules="${3:-4}"
cases="${4:-bcd h gradle a e f g t}"
# h and gradle run inside bcd's rounds.
with_h=false with_gradle=false
[[ " $cases " == *" h "* ]] && with_h=true
[[ " $cases " == *" gradle "* ]] && with_gradle=true
cases=$(echo " $cases " | sed 's/ h / /; s/ gradle / /')
if $with_gradle && ! command -v gradle >/dev/null; then
  echo "broker_warm_vs_cold: no gradle (apt-get install gradle); the Gradle case is left out" >&2
  with_gradle=false
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
results="$work/results"
mkdir -p "$results"

now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }
load1() { cut -d' ' -f1 /proc/loadavg; }
fail() { echo "broker_warm_vs_cold: $*" >&2; exit 1; }

# new_project DIR CLASSES: writes the fixture; its fake IDE's path goes to DIR.ide.
new_project() {
  "$fixture" "$1" --modules "$modules" --classes "$2" >"$1.ide"
}
ide_of() { cat "$1.ide"; }

# build PROJECT LABEL CLASSES [expect-failure]: one timed Build, recorded under LABEL.
build() {
  local project="$1" label="$2" classes="$3" expect="${4:-}" start end status=0 out="$work/last.out"
  start=$(now_us)
  HOME="$work/home" timeout 900 "$engine" run-project-build-task --project-root "$project" --application-name Server \
    --task build --build-accelerator on --ide-app-path "$(ide_of "$project")" --block-build-on-low-memory false \
    >"$out" 2>"$work/last.err" || status=$?
  end=$(now_us)
  if [[ -n "$expect" ]]; then
    [[ $status -ne 0 ]] || fail "$label: the Build with a compile error succeeded: $(head -c 600 "$out")"
  else
    [[ $status -eq 0 ]] || fail "$label: Build failed ($status): $(head -c 2000 "$work/last.err") $(head -c 2000 "$out")"
    grep -q '^Build strategy: standalone preloaded JPS/Gosu broker (filesystem ordinal [0-9]*, [0-9]* ms)$' "$out" ||
      fail "$label: the Build did not go through the broker: $(head -c 2000 "$out")"
  fi
  local broker_ms
  broker_ms=$(sed -n 's/^Build strategy: standalone preloaded JPS\/Gosu broker (filesystem ordinal [0-9]*, \([0-9]*\) ms)$/\1/p' "$out")
  echo "$(((end - start) / 1000)) ${broker_ms:--} $(load1)" >>"$results/$label.$classes"
  cp "$out" "$work/$label.$classes.last.out"
  cp "$work/last.err" "$work/$label.$classes.last.err"
}

await_ready() {
  "$driver" await "$1" ready 300 >/dev/null || fail "broker of $1 not READY: $("$driver" status "$1")"
}

# Stops the project's broker and waits until it and its ownership files are gone.
stop_broker() {
  local project="$1" pid
  pid=$("$driver" fence "$project" | sed -n 's/.*"broker":{[^}]*"pid":\([0-9]*\).*/\1/p')
  "$driver" stop "$project" >/dev/null || fail "stop of $project: $("$driver" status "$project")"
  for _ in $(seq 600); do
    if [[ -z "$("$driver" artifacts "$project")" ]] && { [[ -z "$pid" ]] || ! kill -0 "$pid" 2>/dev/null; }; then return; fi
    sleep 0.05
  done
  fail "broker of $project did not stop: $("$driver" artifacts "$project")"
}

# After it returns, `ready` or `gone` (the broker stopped) in $settled.
await_ready_or_gone() {
  for _ in $(seq 6000); do
    if "$driver" status "$1" 2>/dev/null | grep -q '"phase":"ready"'; then settled=ready; return; fi
    if [[ -z "$("$driver" artifacts "$1")" ]]; then settled=gone; return; fi
    sleep 0.05
  done
  fail "broker of $1 neither READY nor gone: $("$driver" status "$1")"
}

# edit PROJECT N: changes one class's source (a comment, so it compiles alone), a different one
# each N; the class file it must give is left in $edited_class. pick only names them.
pick() {
  local project="$1" n="$2" module index
  module=m$((n % (modules - 1) + 1))
  [[ $modules -gt 1 ]] || module=configuration
  index=$(((n * 37) % 50))
  edited_source="$project/modules/$module/src/gen/$module/C$index.java"
  edited_class="$project/modules/$module/out/gen/$module/C$index.class"
}
edit() {
  pick "$@"
  echo "// edit $2" >>"$edited_source"
}
compiled() {
  [[ "$edited_class" -nt "$edited_source" ]] || fail "$edited_class was not compiled after $edited_source changed"
}

# warm PROJECT CLASSES: the project (written when missing) with its broker READY.
warm() {
  [[ -d "$1" ]] || new_project "$1" "$2"
  "$driver" status "$1" 2>/dev/null | grep -q '"phase":"ready"' && return
  [[ -z "$("$driver" artifacts "$1")" ]] || await_ready "$1"
  "$driver" status "$1" 2>/dev/null | grep -q '"phase":"ready"' && return
  build "$1" warmup "$2"
  await_ready "$1"
}

# sample_phases FENCE STOP OUT: until STOP exists, polls the fence file and the exits of the
# controller and BuildMain it names now, every millisecond; then writes the first time (epoch µs)
# of each: "staged" (request write state attempted_uncertain, set just before STAGE is written),
# "delivered" (confirmed_delivered), "input_closed" (the broker's end of the controller's standard
# input left its descriptor table: it read RESULT), "controller_exit", "builder_exit", "settled"
# (the fence names no pair any more).
sample_phases() {
  python3 - "$@" <<'EOF_PY'
import json, os, sys, time
fence, stop, out = sys.argv[1:4]
def read():
    try:
        with open(fence) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None
def exited(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True
first = read() or {}
pids = {role: first[role]["pid"] for role in ("controller", "builder") if first.get(role)}
# The broker's end of the controller's standard input: it closes it when it reads the terminal line.
input_fd = None
try:
    pipe = os.readlink("/proc/%d/fd/0" % pids["controller"])
    broker_fds = "/proc/%d/fd" % first["broker"]["pid"]
    for fd in os.listdir(broker_fds):
        try:
            if os.readlink(os.path.join(broker_fds, fd)) == pipe:
                input_fd = os.path.join(broker_fds, fd)
        except OSError:
            pass
except (KeyError, OSError):
    pass
seen = {}
def mark(name, at):
    seen.setdefault(name, at)
open(stop + ".sampling", "w").close()
while not os.path.exists(stop):
    now = time.time()
    state = read()
    if state:
        written = state.get("request_write_state")
        if written in ("attempted_uncertain", "confirmed_delivered"):
            mark("staged", now)
        if written == "confirmed_delivered":
            mark("delivered", now)
        if "delivered" in seen and not state.get("controller") and not state.get("builder"):
            mark("settled", now)
    for role, pid in pids.items():
        if role + "_exit" not in seen and exited(pid):
            mark(role + "_exit", now)
    if input_fd and "input_closed" not in seen:
        try:
            if os.readlink(input_fd) != pipe:
                mark("input_closed", now)
        except OSError:
            mark("input_closed", now)
    time.sleep(0.001)
with open(out, "w") as o:
    for name, at in seen.items():
        o.write("%s %d\n" % (name, int(at * 1e6)))
EOF_PY
}

mtime_us() { local t; t=$(stat -c %.6Y "$1") && echo $((10#${t/./})); }

# phased_build PROJECT LABEL CLASSES [edited]: build with the phases sampled; one line of phase
# durations (ms) under phases-LABEL: client→STAGE, STAGE→DELIVERED, DELIVERED→class written,
# class→fs_state.dat, fs_state.dat→RESULT read (BuildMain's terminal rendezvous and sealing hold
# its completion back), RESULT→controller exit, RESULT→BuildMain exit, the later exit→settled,
# settled→reply, total. Without an edit the class columns are "-" and fs_state.dat follows
# DELIVERED directly.
phased_build() {
  local project="$1" label="$2" classes="$3" edited="${4:-}" fence stop="$work/sampler.stop" sampler
  fence=$("$driver" fence-path "$project")
  rm -f "$stop" "$stop.sampling" "$work/phases.raw"
  sample_phases "$fence" "$stop" "$work/phases.raw" &
  sampler=$!
  while [[ ! -e "$stop.sampling" ]]; do sleep 0.005; done
  local client_start=$(now_us)
  build "$project" "$label" "$classes"
  local client_end=$(now_us)
  touch "$stop"
  wait "$sampler" || fail "$label: the phase sampler failed"
  local fs_state class_us=-
  fs_state=$(find "$project/.idea" -name fs_state.dat -print -quit)
  [[ -n "$edited" ]] && class_us=$(mtime_us "$edited_class")
  awk -v start="$client_start" -v end="$client_end" -v class="$class_us" -v state="$(mtime_us "$fs_state")" '
    { t[$1] = $2 }
    function ms(a, b) { return (a == "" || b == "" || a == "-" || b == "-") ? "-" : sprintf("%d", (b - a) / 1000) }
    END {
      later = t["controller_exit"] > t["builder_exit"] ? t["controller_exit"] : t["builder_exit"]
      printf "%s %s %s %s %s %s %s %s %s %s\n", ms(start, t["staged"]), ms(t["staged"], t["delivered"]),
        ms(t["delivered"], class), ms(class, state), ms(state, t["input_closed"]),
        ms(t["input_closed"], t["controller_exit"]), ms(t["input_closed"], t["builder_exit"]),
        ms(later, t["settled"]), ms(t["settled"], end), ms(start, end)
    }' "$work/phases.raw" >>"$results/phases-$label.$classes"
}

# The builder alone on its own copy of the fixture: the harness starts the fake BuildMain, which
# preloads, warms javac and connects; the edit is made once it asked for its parameters, then the
# request goes out, an FS event naming the edited file or a rescan. The time is from the release
# to the harness's end (the builder's build, its exit and the harness's).
h_setup() {
  local classes="$1" q="$work/h$1"
  [[ -d "$q" ]] && return
  new_project "$q" "$classes"
  h_build "$q" h-first "$classes" rescan
}
h_build() {  # PROJECT LABEL CLASSES rescan|delta
  local q="$1" label="$2" classes="$3" mode="$4" ide java libs system start end
  ide="$(ide_of "$q")/Contents"
  java="$ide/jbr/Contents/Home/bin/java"
  system="$q/.idea/settings/system/compile-server"
  mkdir -p "$system/data/_temp_"
  libs="$ide/plugins/java/lib/jps-builders.jar:$ide/lib/util.jar:$ide/lib/jps-model.jar:$ide/lib/protobuf.jar"
  for m in common buffer resolver transport codec; do libs="$libs:$ide/lib/netty-$m.jar"; done
  libs="$libs:$ide/lib/jna.jar"
  local request=()
  [[ $mode == delta ]] && request=(--event "$((++h_ordinal))" --changed "$edited_source")
  rm -f "$work/h.release" "$work/h.out"
  "$java" -Xshare:auto -XX:TieredStopAtLevel=1 -cp "$build/fake-ide/harness/jps-harness.jar:$libs" \
    velmora.harness.BuildManagerHarness --project "$q" --hold-file "$work/h.release" "${request[@]}" -- \
    "$java" -Xshare:auto "-Djava.io.tmpdir=$system/data/_temp_" -classpath "$ide/plugins/java/lib/jps-launcher.jar" \
    org.jetbrains.jps.cmdline.Launcher "$libs" org.jetbrains.jps.cmdline.BuildMain 127.0.0.1 '{port}' '{session}' \
    "$system" >"$work/h.out" 2>"$work/h.err" &
  local harness=$!
  for _ in $(seq 12000); do grep -q '^PARAM_REQUEST$' "$work/h.out" 2>/dev/null && break; sleep 0.005; done
  grep -q '^PARAM_REQUEST$' "$work/h.out" || fail "$label: the builder did not connect: $(head -c 2000 "$work/h.err")"
  start=$(now_us)
  touch "$work/h.release"
  wait "$harness" || fail "$label: the harness failed: $(head -c 2000 "$work/h.err")"
  end=$(now_us)
  grep -q '^COMPLETED	\(SUCCESS\|UP_TO_DATE\)$' "$work/h.out" || fail "$label: $(cat "$work/h.out")"
  [[ $label == h-first ]] || echo "$(((end - start) / 1000)) - $(load1)" >>"$results/$label.$classes"
}
h_round() {  # CLASSES N: one delta and one rescan, each after an edit of its own
  local classes="$1" n="$2" q="$work/h$1"
  edit "$q" "$((2 * n))"
  h_build "$q" h-delta "$classes" delta
  compiled
  edit "$q" "$((2 * n + 1))"
  h_build "$q" h-rescan "$classes" rescan
  compiled
}

# Gradle's build of the same sources: one project per module, the configuration module depending
# on the others, in a folder of its own with its own copy of the sources; its daemon is warmed by a
# first build. The edit is c's, on the copy.
gradle_setup() {
  local classes="$1" p="$work/p$1" g="$work/g$1" module dependencies
  [[ -d "$g" ]] && return
  mkdir -p "$g"
  local include=""
  for module in $(ls "$p/modules"); do
    [[ -d "$p/modules/$module/src" ]] || continue
    include="$include '$module',"
    mkdir -p "$g/$module"
    cp -r "$p/modules/$module/src" "$g/$module/src"
    dependencies=""
    if [[ $module == configuration ]]; then
      for other in $(ls "$p/modules"); do
        [[ $other != configuration && -d "$p/modules/$other/src" ]] && dependencies="$dependencies compile project(':$other')"$'\n'
      done
    fi
    printf "sourceSets.main.java.srcDirs = ['src']\ndependencies {\n%s}\n" "$dependencies" >"$g/$module/build.gradle"
  done
  echo "include ${include%,}" >"$g/settings.gradle"
  cat >"$g/build.gradle" <<'EOF_GRADLE'
subprojects {
  apply plugin: 'java'
  tasks.withType(JavaCompile) { options.incremental = true; options.encoding = 'UTF-8' }
}
EOF_GRADLE
  gradle_build "$g" gradle-first "$classes"
}
gradle_build() {  # DIR LABEL CLASSES
  local g="$1" label="$2" classes="$3" start end
  start=$(now_us)
  (cd "$g" && GRADLE_USER_HOME="$work/gradle-home" timeout 900 gradle --daemon --offline -q compileJava \
    >"$work/gradle.out" 2>&1) || fail "$label: gradle failed: $(tail -c 2000 "$work/gradle.out")"
  end=$(now_us)
  [[ $label == gradle-first ]] || echo "$(((end - start) / 1000)) - $(load1)" >>"$results/$label.$classes"
}
gradle_round() {  # CLASSES N
  local classes="$1" n="$2" g="$work/g$1" relative
  pick "$work/p$classes" "$n"
  relative="${edited_source#"$work/p$classes/modules/"}"
  echo "// edit $n" >>"$g/$relative"
  gradle_build "$g" gradle "$classes"
  local module="${relative%%/*}" class="${relative#*/src/}"
  [[ "$g/$module/build/classes/java/main/${class%.java}.class" -nt "$g/$relative" ]] ||
    fail "gradle: $class was not compiled"
}

case_bcd() {  # classes
  local classes="$1" p="$work/p$1"
  warm "$p" "$classes"
  h_ordinal=0
  $with_h && h_setup "$classes"
  $with_gradle && gradle_setup "$classes"
  for ((i = 0; i < runs; i++)); do
    stop_broker "$p"
    edit "$p" "$((3 * i))"
    build "$p" b "$classes"
    compiled
    await_ready "$p"
    edit "$p" "$((3 * i + 1))"
    phased_build "$p" c "$classes" edited
    compiled
    await_ready "$p"
    phased_build "$p" d "$classes"
    await_ready "$p"
    if $with_h; then h_round "$classes" "$((5000 + i))"; fi
    if $with_gradle; then gradle_round "$classes" "$((3 * i + 1))"; fi
  done
  if $with_gradle; then (cd "$work/g$classes" && GRADLE_USER_HOME="$work/gradle-home" gradle --stop -q >/dev/null 2>&1) || true; fi
}

# Each first-ever Build gets an account home of its own, stacked over the shared one, which the
# other projects' brokers (stopped first) find again once it is unmounted.
case_a() {
  local classes="$1" other
  for other in "$work/p$classes" "$work/q$classes"; do
    [[ -d "$other" && -n "$("$driver" artifacts "$other")" ]] && stop_broker "$other"
  done
  for ((i = 0; i < runs; i++)); do
    local p="$work/first-$classes-$i"
    new_project "$p" "$classes"
    mount -t tmpfs -o mode=0700 tmpfs "$account_home"
    mv "$work/home" "$work/home.shared"
    mkdir -p "$work/home"
    build "$p" a "$classes"
    await_ready "$p"
    stop_broker "$p"
    umount "$account_home" || umount -l "$account_home"
    rm -rf "$work/home" "$p" "$p.ide"
    mv "$work/home.shared" "$work/home"
  done
}

case_e() {
  local classes="$1" p="$work/p$1" source
  warm "$p" "$classes"
  local module=m1
  [[ $modules -gt 1 ]] || module=configuration
  source="$p/modules/$module/src/gen/$module/C7.java"
  for ((i = 0; i < runs; i++)); do
    cp "$source" "$work/saved.java"
    echo "class Broken$i { int broken( }" >>"$source"
    build "$p" e-error "$classes" expect-failure
    cp "$work/saved.java" "$source"
    echo "// fixed $i" >>"$source"
    # The broker may stop after a failed Build; the fixed Build then starts a new one.
    await_ready_or_gone "$p"
    echo "$settled" >>"$results/e-after-error.$classes"
    edited_source="$source" edited_class="$p/modules/$module/out/gen/$module/C7.class"
    build "$p" e "$classes"
    compiled
    await_ready "$p"
  done
}

case_f() {
  local classes="$1" p="$work/p$1" pid
  warm "$p" "$classes"
  for ((i = 0; i < runs; i++)); do
    pid=$("$driver" fence "$p" | sed -n 's/.*"broker":{[^}]*"pid":\([0-9]*\).*/\1/p')
    [[ -n "$pid" ]] || fail "no broker pid in the fence of $p"
    kill -KILL "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
    edit "$p" "$((1000 + i))"
    build "$p" f "$classes"
    compiled
    await_ready "$p"
  done
}

case_g() {
  local classes="$1" p="$work/p$1" q="$work/q$1"
  warm "$p" "$classes"
  warm "$q" "$classes"
  for ((i = 0; i < runs; i++)); do
    await_ready "$p"
    await_ready "$q"
    # Each in a subshell of its own, so the two keep their outputs apart.
    (work="$work/g1" && mkdir -p "$work" && edit "$p" "$((2000 + i))" && build "$p" g "$classes" && compiled) &
    local first=$!
    (work="$work/g2" && mkdir -p "$work" && edit "$q" "$((2000 + i))" && build "$q" g "$classes" && compiled) &
    local second=$!
    wait "$first" || fail "g: the first project's Build failed"
    wait "$second" || fail "g: the second project's Build failed"
  done
  await_ready "$p"
  await_ready "$q"
  stop_broker "$q"
}

# Phase times of warm Builds, from the broker's system calls (strace -f on the READY broker,
# stopping only at the calls it records; the figures are still somewhat inflated by the tracing): the Build request read from the client, the controller
# lines STAGE, STAGED, COMMIT, DELIVERED and RESULT, the post-build quiescence wait (its 25 ms
# sleeps) and the reply written to the client.
# Holds N connections that never send a byte on the socket until its stop file appears.
hold_idle() {
  python3 - "$@" <<'EOF_PY'
import os, select, socket, sys
path, count, ready, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s
held = [connect() for _ in range(count)]
open(ready, "w").close()
while not os.path.exists(stop):
    readable, _, _ = select.select(held, [], [], 0.05)
    for s in readable:  # the broker let it go: a new one takes its place
        held.remove(s)
        s.close()
        held.append(connect())
EOF_PY
}

case_i() {
  local classes="$1" p="$work/p$1" socket holder
  warm "$p" "$classes"
  socket=$("$driver" fence "$p" | sed -n 's/.*"broker_socket":{[^}]*"path":"\([^"]*\)".*/\1/p')
  [[ -S "$socket" ]] || fail "no broker socket in the fence of $p"
  for ((i = 0; i < runs; i++)); do
    await_ready "$p"
    edit "$p" "$((4000 + 2 * i))"
    build "$p" i-plain "$classes"
    compiled
    await_ready "$p"
    rm -f "$work/held" "$work/stop"
    hold_idle "$socket" "${idle:-64}" "$work/held" "$work/stop" &
    holder=$!
    for _ in $(seq 200); do [[ -e "$work/held" ]] && break; sleep 0.05; done
    [[ -e "$work/held" ]] || fail "i: the holder did not connect"
    edit "$p" "$((4001 + 2 * i))"
    build "$p" i-idle "$classes"
    compiled
    touch "$work/stop"
    wait "$holder" || fail "i: the holder failed"
  done
  await_ready "$p"
}

case_t() {
  local classes="$1" p="$work/p$1" pid tracer label
  warm "$p" "$classes"
  for ((i = 0; i < runs; i++)); do
    await_ready "$p"
    label=trace-d
    if ((i % 2 == 0)); then label=trace-c && edit "$p" "$((3000 + i))"; fi
    pid=$("$driver" fence "$p" | sed -n 's/.*"broker":{[^}]*"pid":\([0-9]*\).*/\1/p')
    strace -f --seccomp-bpf -tt -s 48 -e trace=read,write,sendto,clock_nanosleep -o "$work/strace" -p "$pid" 2>/dev/null &
    tracer=$!
    sleep 1
    build "$p" "$label" "$classes"
    kill "$tracer"
    wait "$tracer" || true
    [[ $label == trace-d ]] || compiled
    phases <"$work/strace" >>"$results/phases-$label.$classes"
  done
  await_ready "$p"
}

# The phase durations in ms from a trace: request→STAGE, STAGE→STAGED, STAGED→COMMIT,
# COMMIT→DELIVERED, DELIVERED→RESULT, RESULT→quiescence, quiescence, quiescence→reply.
phases() {
  awk '
    function t(s,  h) { split($2, h, ":"); return h[1] * 3600 + h[2] * 60 + h[3] }
    /\\"command\\":\\"build\\"/ && !req { req = t() }
    /write\([0-9]+, "STAGE\\t/ && !stage { stage = t() }
    /"VLJPS\\tSTAGED/ && !staged { staged = t() }
    /write\([0-9]+, "COMMIT\\n"/ && !commit { commit = t() }
    /"VLJPS\\tDELIVERED/ && !delivered { delivered = t() }
    /"VLJPS\\tRESULT/ && !result { result = t() }
    /tv_nsec=25000000/ && result && !reply { if (!quiet) quiet = t(); calm = t() + 0.025 }
    /sendto\(.*\\"response\\":\\"build\\"/ && !reply { reply = t() }
    END {
      if (!quiet) { quiet = reply; calm = reply }
      printf "%d %d %d %d %d %d %d %d\n", (stage - req) * 1000, (staged - stage) * 1000, (commit - staged) * 1000,
        (delivered - commit) * 1000, (result - delivered) * 1000, (quiet - result) * 1000, (calm - quiet) * 1000,
        (reply - calm) * 1000
    }'
}

percentile() {  # q, values on stdin: nearest rank
  sort -n | awk -v q="$1" '{a[NR]=$1} END {r=int(q*NR+0.999999); if (r<1) r=1; print a[r]}'
}

report() {
  local classes="$1" b50="" file label p50 p90 broker50 load count
  [[ -f "$results/b.$classes" ]] && b50=$(cut -d' ' -f1 "$results/b.$classes" | percentile 0.5)
  printf "%-8s %7s %4s %9s %9s %7s %10s %6s\n" case classes runs "p50 ms" "p90 ms" "/ b" "broker p50" load
  for label in a b c d h-delta h-rescan gradle e-error e f g i-plain i-idle trace-c trace-d; do
    file="$results/$label.$classes"
    [[ -f "$file" ]] || continue
    count=$(wc -l <"$file")
    p50=$(cut -d' ' -f1 "$file" | percentile 0.5)
    p90=$(cut -d' ' -f1 "$file" | percentile 0.9)
    broker50=$(cut -d' ' -f2 "$file" | grep -v -- - | percentile 0.5 || true)
    load=$(awk '{s+=$3} END {printf "%.1f", s/NR}' "$file")
    printf "%-8s %7d %4d %9d %9d %7s %10s %6s\n" "$label" "$classes" "$count" "$p50" "$p90" \
      "$([[ -n "$b50" ]] && awk -v a="$p50" -v b="$b50" 'BEGIN {printf "%.3f", a/b}' || echo -)" "${broker50:--}" "$load"
  done
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs, $modules modules, cases $cases"
mkdir -p "$work/home"
for classes in $sizes; do
  for c in $cases; do
    echo "$(date +%T) case $c, $classes classes" >&2
    "case_$c" "$classes"
  done
  report "$classes"
  if [[ -f "$results/i-plain.$classes" && -f "$results/i-idle.$classes" ]]; then
    awk -v a="$(cut -d' ' -f1 "$results/i-plain.$classes" | percentile 0.5)" \
      -v b="$(cut -d' ' -f1 "$results/i-idle.$classes" | percentile 0.5)" -v n="${idle:-64}" \
      'BEGIN {printf "with %d idle connections held a warm Build took %.2fx its time without them (p50)\n", n, b / a}'
  fi
  [[ -f "$results/e-after-error.$classes" ]] &&
    echo "after a compile error the broker was: $(sort "$results/e-after-error.$classes" | uniq -c | tr '\n' ' ')"
  [[ -f "$work/e-error.$classes.last.err" ]] &&
    { echo "last compile-error Build's error:"; head -c 600 "$work/e-error.$classes.last.err" | sed 's/^/  /'; echo; }
  # The targets' ratios, p50 against p50.
  ratio() {
    [[ -f "$results/$1.$classes" && -f "$results/$2.$classes" ]] || return 0
    awk -v a="$(cut -d' ' -f1 "$results/$1.$classes" | percentile 0.5)" \
      -v b="$(cut -d' ' -f1 "$results/$2.$classes" | percentile 0.5)" -v n="$1 / $2" \
      'BEGIN {printf "  %-18s %.3f\n", n, a / b}'
  }
  echo "ratios of p50:"
  ratio c b
  ratio d b
  ratio c gradle
  ratio h-delta h-rescan
  for label in c d; do
    file="$results/phases-$label.$classes"
    [[ -f "$file" ]] || continue
    echo "$label phase p50 ms (from outside): client→STAGE, STAGE→DELIVERED, DELIVERED→class, class→fs_state, fs_state→RESULT, RESULT→controller exit, RESULT→BuildMain exit, exits→settled, settled→reply, total"
    printf "  "
    for column in 1 2 3 4 5 6 7 8 9 10; do
      values=$(cut -d' ' -f$column "$file" | grep -v -- '^-$' || true)
      printf "%s " "$([[ -n "$values" ]] && percentile 0.5 <<<"$values" || echo -)"
    done
    echo
  done
  for label in trace-c trace-d; do
    file="$results/phases-$label.$classes"
    [[ -f "$file" ]] || continue
    echo "$label phase p50 ms: request→STAGE, STAGE→STAGED, STAGED→COMMIT, COMMIT→DELIVERED, DELIVERED→RESULT, RESULT→quiescence, quiescence, quiescence→reply"
    printf "  "
    for column in 1 2 3 4 5 6 7 8; do printf "%s " "$(cut -d' ' -f$column "$file" | percentile 0.5)"; done
    echo
  done
  for label in b c d; do
    [[ -f "$work/$label.$classes.last.out" ]] && { echo "last $label output:"; sed 's/^/  /' "$work/$label.$classes.last.out"; }
  done
  stop_broker "$work/p$classes" 2>/dev/null || true
  rm -rf "$work/p$classes" "$work/q$classes" "$work/h$classes" "$work/g$classes"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
