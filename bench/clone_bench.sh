#!/usr/bin/env bash
# `clone-project` against `cp -a` of the same tree on one volume, and `import-project` of a ZIP of
# it against `unzip -q`, in interleaved runs (each run gets fresh targets; the page cache is warm
# for both). The tree: FILES files of 20 KiB on average in directories of 100 (defaults 200,000
# files, about 4 GiB; BENCH_CLONE_FILES and BENCH_CLONE_BYTES scale it down, BENCH_CLONE_IMPORT=0
# leaves the import out), 5 % of them text
# holding the source path. Prints the medians, the ratios (targets: clone <= 2x cp -a, import
# <= 1.5x unzip) and the load average beside each case; the clone's rewrite share comes from its
# progress lines (the time between the "rewriting" line and the end).
# Usage: bench/clone_bench.sh [runs]   (engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
runs="${1:-3}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
command -v zip >/dev/null && command -v unzip >/dev/null || { echo "zip and unzip are needed" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-clone-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$engine" "$work" "$runs" <<'PY'
import json, os, shutil, statistics, subprocess, sys, threading, time
engine, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = int(os.environ.get("BENCH_CLONE_FILES", "200000"))
total = int(os.environ.get("BENCH_CLONE_BYTES", str(4 * 1024**3)))
env = dict(os.environ, HOME=os.path.join(work, "home"))
os.makedirs(env["HOME"])
parent = os.path.join(work, "projects")
source = os.path.join(parent, "Claims")
os.makedirs(os.path.join(source, "modules/configuration"))
open(os.path.join(source, "modules/configuration/product.properties"), "w").write("product.name=PolicyCenter\n")
size = max(1, total // files)
block = os.urandom(size)
for i in range(files):
    d = os.path.join(source, "modules/configuration/gen", f"d{i // 100:05}")
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, f"f{i % 100:03}.gs"), "wb") as out:
        if i % 20 == 0:
            out.write((f"path={source}/x\n" * max(1, size // 64)).encode())
        else:
            out.write(block)

def load():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())

def timed(argv, **kw):
    start = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kw)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{argv[:2]} failed: {done.stderr.decode()[-2000:]}")
    return elapsed, done

m = statistics.median
clone, cp, share = [], [], []
before = load()
for i in range(runs):
    for name in os.listdir(parent):
        if name != "Claims":
            shutil.rmtree(os.path.join(parent, name))
    subprocess.run(["sync"])
    def ours():
        # The rewrite share: from the "rewriting" line to the end, timed as the lines arrive.
        start = time.monotonic()
        child = subprocess.Popen([engine, "clone-project", "--project-root", source, "--progress-json"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # The report can outgrow a pipe's buffer: read it beside the progress lines.
        report = []
        reader = threading.Thread(target=lambda: report.append(child.stdout.read()))
        reader.start()
        rewriting = None
        for line in child.stderr:
            if rewriting is None and json.loads(line)["phase"] == "rewriting":
                rewriting = time.monotonic()
        reader.join()
        out = report[0]
        assert child.wait() == 0 and json.loads(out)["copied"], out
        end = time.monotonic()
        clone.append(end - start)
        share.append((end - rewriting) / (end - start))
        return None
    def theirs():
        cp.append(timed(["cp", "-a", source, os.path.join(parent, "cp-copy")])[0])
    if i % 2 == 0:
        lines = ours(); theirs()
    else:
        theirs(); lines = ours()
print(f"clone-project ({files:,} files, {total / 1024**3:.2f} GiB): median {m(clone):.2f} s; cp -a: {m(cp):.2f} s; "
      f"ratio {m(clone) / m(cp):.2f} (target <= 2.0); rewrite and finalization {100 * m(share):.0f} % of it; "
      f"load {before} -> {load()}")
if os.environ.get("BENCH_CLONE_IMPORT", "1") == "0":
    sys.exit(0)
archive = os.path.join(work, "Policy.zip")
subprocess.run(["zip", "-q", "-r", "-1", archive, "."], cwd=source, check=True)
ours, theirs = [], []
before = load()
for i in range(runs):
    for name in os.listdir(work):
        if name.startswith("Policy") and name != "Policy.zip" or name == "unzipped":
            shutil.rmtree(os.path.join(work, name))
    def a():
        elapsed, done = timed([engine, "import-project", "--source-path", archive])
        ours.append(elapsed)
    def b():
        theirs.append(timed(["unzip", "-q", archive, "-d", os.path.join(work, "unzipped")])[0])
    (a(), b()) if i % 2 == 0 else (b(), a())
print(f"import-project ({files:,} entries, {os.path.getsize(archive) / 1024**3:.2f} GiB archive): median {m(ours):.2f} s; "
      f"unzip -q: {m(theirs):.2f} s; ratio {m(ours) / m(theirs):.2f} (target <= 1.5); load {before} -> {load()}")
PY
