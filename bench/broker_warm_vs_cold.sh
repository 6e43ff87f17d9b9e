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
# b, c and d run interleaved, one of each a round; every warm Build waits for the replacement
# preload to reach READY first. Each Build is checked to have gone through the broker. Per case:
# p50 and p90 of the wall time, the ratio of p50 to b's, the p50 of the broker's own Build
# duration (its report's "{} ms"), and the mean of the one-minute load average after each run.
# Everything runs in private mount and PID namespaces with a 0700 tmpfs over the account home
# (a new one stacked for each first-ever Build) and over the brokers' socket folder, so the
# namespace's end kills every broker and nothing stays on this machine.
# Usage: bench/broker_warm_vs_cold.sh [runs] [class counts] [modules] [cases]
#        (defaults 10, "5000 20000", 4, "bcd a e f g t"; binaries from $VELMORA_BUILD_DIR, default build/;
#        case i only when named, with $idle connections)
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
cases="${4:-bcd a e f g t}"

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
# each N; the class file it must give is left in $edited_class.
edit() {
  local project="$1" n="$2" module index
  module=m$((n % (modules - 1) + 1))
  [[ $modules -gt 1 ]] || module=configuration
  index=$(((n * 37) % 50))
  edited_source="$project/modules/$module/src/gen/$module/C$index.java"
  edited_class="$project/modules/$module/out/gen/$module/C$index.class"
  echo "// edit $n" >>"$edited_source"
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

case_bcd() {  # classes
  local classes="$1" p="$work/p$1"
  warm "$p" "$classes"
  for ((i = 0; i < runs; i++)); do
    stop_broker "$p"
    edit "$p" "$((3 * i))"
    build "$p" b "$classes"
    compiled
    await_ready "$p"
    edit "$p" "$((3 * i + 1))"
    build "$p" c "$classes"
    compiled
    await_ready "$p"
    build "$p" d "$classes"
    await_ready "$p"
  done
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
  for label in a b c d e-error e f g i-plain i-idle trace-c trace-d; do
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
  rm -rf "$work/p$classes" "$work/q$classes"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
