#!/usr/bin/env bash
# What a replacement builder's preload provenance adds to its preparation, from outside, no tracer.
# On the broker fixture (the fake IDE's BuildMain), a warm broker runs one-file Builds
# (`run-project-build-task --build-accelerator on`); after each Build's reply a sampler follows the
# replacement preload: the broker fence's phase (polled every millisecond) and, by inotify, the
# builder's attestation canaries in the project's barrier folder (each is created, proved and
# removed). A replacement builder first proves the canary of its preload phase (a UUID), runs its
# clean-up inside that phase's window (ARM, READY, GO, the bound and its ACK), proves the phase's
# terminal canary, and only then starts the stream pair of its Build (its nonce, 64 hex digits),
# whose start-up canary a first preload proves straight away. So per replacement:
#   reply→ready       the Build's reply to the fence's "ready" (the whole replacement preparation)
#   phase             first preload canary created → the Build pair's start-up canary created: what
#                     the provenance adds (its pair's start-up, the rendezvous, the terminal proof),
#                     the builder's own clean-up inside it
#   phase-startup, phase-terminal   each canary's create → delete (its proof)
#   phase-startup-to-terminal       its start-up proof's end → the terminal canary: the ARM, READY
#                     and GO rendezvous, the clean-up in the window, the bound and its ACK
#   phase-terminal-to-pair          the terminal proof's end → the Build pair's start-up canary
#   pair→ready        the Build pair's start-up canary → "ready"
#   phase-plus-pair-to-ready        the first preload canary → "ready", to set against a first
#                     preload's pair→ready (the same builder start-up and clean-up, no provenance)
# and, for the broker's first preload (no provenance) after a fresh start, pair→ready and
# start→ready (the first Build's engine start to "ready"). Prints p50, p90 and the mean load.
# Everything runs in private mount and PID namespaces with 0700 tmpfs mounts over the account home
# and the brokers' socket folder, so the namespace's end kills the broker and leaves nothing here.
# Usage: bench/replacement_preload.sh [runs] [classes] [modules]
#        (defaults 10, 5000, 4; binaries from $VELMORA_BUILD_DIR, default build/)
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
  sockets="/tmp/vljps-$(id -u)"
  mkdir -p -m 0700 "$sockets"
  exec unshare -m --pid --fork --mount-proc sh -c \
    'mount -t tmpfs -o mode=0700 tmpfs "$1" && mount -t tmpfs -o mode=0700 tmpfs "$2" || exit 125
     shift 2; exec "$1" --inside "$@"' sh "$account_home" "$sockets" "$0" "$@"
fi
shift 2
runs="${1:-10}"
classes="${2:-5000}"
modules="${3:-4}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "replacement_preload: $*" >&2; exit 1; }
now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }
load1() { cut -d' ' -f1 /proc/loadavg; }

project="$work/p"
"$fixture" "$project" --modules "$modules" --classes "$classes" >"$project.ide"

# sample FENCE PROJECT STOP OUT: until STOP exists, the first time (epoch µs) the fence shows each
# phase change, and every canary's creation and removal in PROJECT/.velmora-fsevents-barrier.
sample() {
  python3 - "$@" <<'EOF_PY'
import ctypes, json, os, struct, sys, time
fence, project, stop, out = sys.argv[1:5]
libc = ctypes.CDLL(None, use_errno=True)
IN_CREATE, IN_DELETE, IN_NONBLOCK = 0x100, 0x200, 0x800
fd = libc.inotify_init1(IN_NONBLOCK)
barrier = os.path.join(project, ".velmora-fsevents-barrier")
watched = False
def watch():
    global watched
    if not watched and libc.inotify_add_watch(fd, barrier.encode(), IN_CREATE | IN_DELETE) >= 0:
        watched = True
libc.inotify_add_watch(fd, project.encode(), IN_CREATE)
watch()
events, phases, last = [], [], None
open(stop + ".sampling", "w").close()
while not os.path.exists(stop):
    now = time.time()
    try:
        with open(fence) as f:
            phase = json.load(f).get("phase")
        if phase != last:
            phases.append((phase, now))
            last = phase
    except (OSError, ValueError):
        pass
    try:
        data = os.read(fd, 65536)
    except BlockingIOError:
        data = b""
    at = 0
    while at < len(data):
        wd, mask, cookie, length = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        if name == ".velmora-fsevents-barrier":
            watch()
        elif name.startswith(".attestation-"):
            events.append(("create" if mask & IN_CREATE else "delete", name, now))
    time.sleep(0.001)
with open(out, "w") as o:
    for phase, at in phases:
        o.write("phase %s %d\n" % (phase, int(at * 1e6)))
    for kind, name, at in events:
        o.write("%s %s %d\n" % (kind, name, int(at * 1e6)))
EOF_PY
}

# One Build with the sampler running until the broker is READY again; the reply's time (epoch µs)
# goes to $reply, the samples to $work/samples.
sampled_build() {
  local fence stop="$work/sampler.stop" sampler status=0
  fence=$("$driver" fence-path "$project")
  rm -f "$stop" "$stop.sampling" "$work/samples"
  sample "$fence" "$project" "$stop" "$work/samples" &
  sampler=$!
  while [[ ! -e "$stop.sampling" ]]; do sleep 0.005; done
  started=$(now_us)
  HOME="$work/home" timeout 900 "$engine" run-project-build-task --project-root "$project" --application-name Server \
    --task build --build-accelerator on --ide-app-path "$(cat "$project.ide")" --block-build-on-low-memory false \
    >"$work/out" 2>"$work/err" || status=$?
  reply=$(now_us)
  [[ $status -eq 0 ]] || fail "Build failed ($status): $(head -c 2000 "$work/err") $(head -c 2000 "$work/out")"
  grep -q '^Build strategy: standalone preloaded JPS/Gosu broker' "$work/out" || fail "not through the broker"
  "$driver" await "$project" ready 300 >/dev/null || fail "broker not READY: $("$driver" status "$project")"
  touch "$stop"
  wait "$sampler" || fail "the sampler failed"
}

# The figures of the samples after a Build (ms), appended to $work/<name>: see the header.
record() {
  python3 - "$work/samples" "$started" "$reply" "$1" "$work" "$(load1)" <<'EOF_PY'
import re, sys
samples, started, reply, kind, work, load = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
phases, created, deleted = [], [], {}
for line in open(samples):
    what, name, at = line.split()
    if what == "phase":
        phases.append((name, int(at)))
    elif what == "create":
        created.append((name, int(at)))
    else:
        deleted.setdefault(name, int(at))
# The first "ready" after the preload of this kind.
preload = "replacement_preloading" if kind == "replacement" else "preloading"
names = [name for name, _ in phases]
if preload not in names or "ready" not in names[names.index(preload):]:
    sys.exit("no %s then ready seen: %s" % (preload, phases))
ready = next(at for name, at in phases[names.index(preload):] if name == "ready")
uuid = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
def first(pattern):
    hits = [(name, at) for name, at in created if pattern(name)]
    return hits[0] if hits else (None, None)
pair_name, pair = first(lambda n: re.fullmatch(r"\.attestation-[0-9a-f]{64}", n) is not None)
out = {}
def put(key, value):
    with open("%s/%s-%s" % (work, kind, key), "a") as f:
        f.write("%.1f %s\n" % (value / 1000.0, load))
if kind == "replacement":
    put("reply-to-ready", ready - reply)
    start_name, start = first(lambda n: n.startswith(".attestation-") and not n.startswith(".attestation-terminal-") and uuid.search(n))
    term_name, term = first(lambda n: n.startswith(".attestation-terminal-") and uuid.search(n))
    if start is None or term is None or pair is None:
        sys.exit("the replacement's preload phase canaries were not all seen: %s" % created)
    put("phase", pair - start)
    if start_name in deleted:
        put("phase-startup", deleted[start_name] - start)
        put("phase-startup-to-terminal", term - deleted[start_name])
    if term_name in deleted:
        put("phase-terminal", deleted[term_name] - term)
        put("phase-terminal-to-pair", pair - deleted[term_name])
    put("phase-plus-pair-to-ready", ready - start)
    put("pair-to-ready", ready - pair)
else:
    if pair is None:
        sys.exit("the first preload's start-up canary was not seen: %s" % created)
    put("pair-to-ready", ready - pair)
    put("start-to-ready", ready - started)
EOF_PY
}

pick() {
  local n="$1" module index
  module=m$((n % (modules - 1) + 1))
  [[ $modules -gt 1 ]] || module=configuration
  index=$(((n * 37) % 50))
  echo "$project/modules/$module/src/gen/$module/C$index.java"
}

# The first Build starts the broker: its own first preload comes before it, so the sampler
# started with the engine sees that preload's canaries. It is then stopped and started afresh
# once a round, so each round has one first preload and one replacement.
for run in $(seq "$runs"); do
  sampled_build
  record first
  for n in 1 2; do
    echo "// edit $run.$n" >>"$(pick $((run * 2 + n)))"
    sampled_build
    record replacement
  done
  "$driver" stop "$project" >/dev/null || fail "stop: $("$driver" status "$project")"
  for _ in $(seq 600); do [[ -z "$("$driver" artifacts "$project")" ]] && break; sleep 0.05; done
done

python3 - "$work" <<'EOF_PY'
import glob, os, sys
work = sys.argv[1]
print("%-30s %5s %9s %9s %6s" % ("figure (ms)", "n", "p50", "p90", "load"))
for path in sorted(glob.glob(os.path.join(work, "first-*")) + glob.glob(os.path.join(work, "replacement-*"))):
    rows = [line.split() for line in open(path)]
    values = sorted(float(r[0]) for r in rows)
    loads = [float(r[1]) for r in rows]
    p = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    print("%-30s %5d %9.1f %9.1f %6.1f" % (os.path.basename(path), len(values), p(0.5), p(0.9), sum(loads) / len(loads)))
EOF_PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
