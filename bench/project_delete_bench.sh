#!/usr/bin/env bash
# `dispatch delete-project` against `rm -rf` of an identical copy, in interleaved pairs (each pair
# builds both trees fresh, then times one removal of each, alternating which goes first), with and
# without --progress-json, in three cases: 100,000 files in 1,000 directories on $TMPDIR (on this
# machine a disk, where the removal itself dominates), and on a tmpfs (/dev/shm, where every extra
# system call per entry shows) 50,000 files in 500 directories and 100,000 in 1,000. Also
# `dispatch stop-ide` on a fake Studio that exits on SIGTERM (wall time of the whole command, poll
# interval 0.5 s). Prints the medians, the ratios and the load average beside each case. No
# Application is named, so no server is stopped or waited for.
# Usage: bench/project_delete_bench.sh [pairs]   (engine and helpers from $VELMORA_BUILD_DIR, default build/)
#   BENCH_DELETE_CASES="disk tmpfs-50k tmpfs-100k" picks cases; BENCH_SKIP_DELETE=1 runs only stop-ide.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
helper="$build/test-helpers/fake_process"
pairs="${1:-5}"
[[ -x "$engine" && -x "$helper" ]] || { echo "build the engine and test helpers first (scripts/build)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-delete-bench.XXXXXX")"
shm=""
if [[ -d /dev/shm && -w /dev/shm ]]; then shm="$(mktemp -d /dev/shm/velmora-delete-bench.XXXXXX)"; fi
trap 'rm -rf "$work" ${shm:+"$shm"}' EXIT
# Not exec: the EXIT trap must outlive python to remove the folders.
python3 - "$engine" "$helper" "$work" "$pairs" "$shm" <<'PY'
import json, os, shutil, signal, statistics, subprocess, sys, time
engine, helper, work, pairs, shm = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

def tree(path, directories):
    os.makedirs(os.path.join(path, "modules/configuration"))
    open(os.path.join(path, "modules/configuration/product.properties"), "w").write("product.name=PolicyCenter\n")
    for d in range(directories):
        directory = os.path.join(path, "modules/configuration/gen", f"d{d:04}")
        os.makedirs(directory)
        for f in range(100):
            with open(os.path.join(directory, f"f{f:03}.gs"), "w") as out:
                out.write("x")

def timed(argv, **kw):
    start = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed: {done.stderr.decode()[-2000:]}")
    return elapsed, done

def delete(path, progress):
    argv = [engine, "dispatch", "delete-project", "--project-root", path, "--confirm-project-delete", path,
            "--result-json"] + (["--progress-json"] if progress else [])
    elapsed, done = timed(argv)
    record = json.loads(done.stdout)
    assert record["project_removed"] and record["cleanup_complete"], record
    assert not os.path.exists(path)
    return elapsed

def load():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())

cases = [("disk", work, 1000), ("tmpfs-50k", shm, 500), ("tmpfs-100k", shm, 1000)]
chosen = os.environ.get("BENCH_DELETE_CASES", " ".join(name for name, _, _ in cases)).split()
m = statistics.median
for name, base, directories in cases:
    if os.environ.get("BENCH_SKIP_DELETE") or name not in chosen:
        continue
    if not base:
        print(f"{name}: skipped, /dev/shm is not writable")
        continue
    files = directories * 100
    results = {False: [], True: []}
    rm = []
    load_before = load()
    for i in range(pairs):
        for progress in (False, True):
            ours, theirs = os.path.join(base, "pc"), os.path.join(base, "copy")
            tree(ours, directories); tree(theirs, directories)
            subprocess.run(["sync"])
            if i % 2 == 0:
                results[progress].append(delete(ours, progress)); rm.append(timed(["rm", "-rf", theirs])[0])
            else:
                rm.append(timed(["rm", "-rf", theirs])[0]); results[progress].append(delete(ours, progress))
    print(f"{name}: rm -rf ({files:,} files, {directories:,} dirs): median {m(rm):.3f} s over {len(rm)} runs")
    for progress, label in ((False, "delete-project"), (True, "delete-project --progress-json")):
        print(f"{name}: {label}: median {m(results[progress]):.3f} s, x{m(results[progress]) / m(rm):.2f} of rm -rf")
    print(f"{name}: load average before {load_before}, after {load()}", flush=True)

# stop-ide: a native fake Studio of a project, launched from a fixture bundle, exiting on SIGTERM.
bundle = os.path.join(work, "Applications/Zedorizid Studio.app")
os.makedirs(os.path.join(bundle, "Contents/MacOS")); os.makedirs(os.path.join(bundle, "Contents/Resources"))
os.makedirs(os.path.join(bundle, "Contents/jbr/Contents/Home/bin"))
shutil.copy(helper, os.path.join(bundle, "Contents/MacOS/idea"))
shutil.copy(helper, os.path.join(bundle, "Contents/jbr/Contents/Home/bin/java"))
arch = os.uname().machine
open(os.path.join(bundle, "Contents/Resources/product-info.json"), "w").write(json.dumps(
    {"name": "Zedorizid Studio", "productCode": "IC",
     "launch": [{"os": "macOS", "arch": arch, "launcherPath": "../MacOS/idea"}]}))
stops = []
for i in range(pairs):
    project = os.path.join(work, f"studio{i}")
    os.makedirs(os.path.join(project, "modules/configuration"))
    open(os.path.join(project, "modules/configuration/product.properties"), "w").write("product.name=PolicyCenter\n")
    for sub in ("config", "system"):
        os.makedirs(os.path.join(project, ".idea/settings", sub))
    properties = os.path.join(project, ".idea/settings/idea.properties")
    open(properties, "w").write("idea.config.path=.idea/settings/config\nidea.system.path=.idea/settings/system\n")
    studio = subprocess.Popen([os.path.join(bundle, "Contents/MacOS/idea"), project], stdout=subprocess.PIPE,
                              env=dict(os.environ, FAKE_LISTEN="127.0.0.1:0", IDEA_PROPERTIES=properties))
    port = studio.stdout.readline().decode().strip()
    for sub, name, mode in (("config", "port", 0o644), ("system", "port", 0o644), ("system", "token", 0o600)):
        path = os.path.join(project, ".idea/settings", sub, name)
        open(path, "w").write(port if name == "port" else "t")
        os.chmod(path, mode)
    try:
        elapsed, done = timed([engine, "dispatch", "stop-ide", "--project-root", project, "--ide-app-path", bundle,
                               *(["--dry-run"] if os.environ.get("BENCH_DEBUG") else [])])
        if os.environ.get("BENCH_DEBUG"): print(done.stdout, done.stderr)
        assert studio.wait(timeout=5) == -signal.SIGTERM
    finally:
        studio.kill()
    stops.append(elapsed)

print(f"stop-ide (exits on SIGTERM): median {m(stops):.3f} s, load average {load()}")
PY
