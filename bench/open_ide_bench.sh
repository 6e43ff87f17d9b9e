#!/usr/bin/env bash
# `open-ide` against its peer, the project's own `gwb --no-daemon studio` run by hand, on a fixture
# project whose wrapper (tests/helpers/fake_studio_gwb.sh) takes 1 s, in interleaved pairs. Prints
# the medians, the ratio, what open-ide adds to the wrapper's time and how much of it the dry run
# (resolution and planning) is, a run with a wrapper that ends at once, the dry run alone, whether
# a pass with nothing to change rewrote any file, and the load average. Runs itself again under
# `unshare -m` with a tmpfs over the account's home (root only): the operation lease and the broker
# state live there.
# Usage: bench/open_ide_bench.sh [pairs]   (engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
pairs="${1:-7}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
jdk=/usr/lib/jvm/java-17-openjdk-amd64
[[ -x "$jdk/bin/java" ]] || { echo "needs JDK 17 at $jdk" >&2; exit 1; }
if [[ -z "${OPEN_IDE_BENCH_PRIVATE:-}" ]]; then
  [[ "$(id -u)" = 0 ]] || { echo "run as root: the bench needs a private account home" >&2; exit 1; }
  home="$(getent passwd "$(id -un)" | cut -d: -f6)"
  exec unshare -m sh -c 'mount --make-rslave / && mount -t tmpfs -o mode=0700 tmpfs "$1" && shift && exec "$@"' \
    sh "$home" env OPEN_IDE_BENCH_PRIVATE=1 "$0" "$@"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-open-ide-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$engine" "$root/tests/helpers/fake_studio_gwb.sh" "$work" "$pairs" "$jdk" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
engine, wrapper, work, pairs, jdk = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
project, app = os.path.join(work, "project"), os.path.join(work, "Applications/Zedorizid Studio.app")

def put(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)

put(os.path.join(project, "modules/configuration/product.properties"), "product.name=PolicyCenter\n")
shutil.copy(wrapper, os.path.join(project, "gwb"))
os.chmod(os.path.join(project, "gwb"), 0o755)
put(os.path.join(project, ".idea/misc.xml"), '<project version="4"><component name="ProjectRootManager" '
    'version="2" project-jdk-name="jdk17" project-jdk-type="JavaSDK"/></project>\n')
put(os.path.join(project, ".idea/options/jdk.table.xml"), '<application><component name="ProjectJdkTable"><jdk>'
    f'<name value="jdk17"/><homePath value="{jdk}"/></jdk></component></application>\n')
put(os.path.join(project, ".idea/gradle.xml"), '<project version="4"><component name="GradleSettings"><option '
    'name="linkedExternalProjectsSettings"><GradleProjectSettings><option name="gradleJvm" value="corretto-11"/>'
    '</GradleProjectSettings></option></component></project>\n')
put(os.path.join(app, "Contents/Info.plist"), "<plist><string>JetBrains</string></plist>\n")
put(os.path.join(app, "Contents/MacOS/idea"), "#!/bin/sh\n", 0o755)
put(os.path.join(app, "Contents/Resources/product-info.json"),
    '{"version":"2024.1","productCode":"IC","buildNumber":"241.15989.150"}')
record = os.path.join(work, "record")

def run(argv, mode, sleep="1"):
    env = dict(os.environ, FAKE_GWB_MODE=mode, FAKE_GWB_SLEEP=sleep, FAKE_GWB_RECORD=record)
    start = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=project)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed: {done.stderr.decode()[-2000:]}")
    return elapsed, done.stdout

open_ide = [engine, "open-ide", "--project-root", project, "--ide-app-path", app]
peer = [os.path.join(project, "gwb"), "--no-daemon", "studio"]
load_before = " ".join(f"{v:.2f}" for v in os.getloadavg())
run(open_ide, "exit0")  # the first pass prepares the files; the others find nothing to change

def files():
    out = {}
    for base, _, names in os.walk(project):
        for name in names:
            st = os.stat(os.path.join(base, name))
            out[os.path.join(base, name)] = (st.st_ino, st.st_mtime_ns)
    return out

before = files()
ours, theirs, quick, dry = [], [], [], []
for i in range(pairs):
    if i % 2 == 0:
        ours.append(run(open_ide, "slow")[0]); theirs.append(run(peer, "slow")[0])
    else:
        theirs.append(run(peer, "slow")[0]); ours.append(run(open_ide, "slow")[0])
    quick.append(run(open_ide, "exit0")[0])
    dry.append(run(open_ide + ["--dry-run"], "exit0")[0])
after = files()
m = statistics.median
load_after = " ".join(f"{v:.2f}" for v in os.getloadavg())
print(f"gwb --no-daemon studio by hand (1 s wrapper): median {m(theirs):.3f} s over {len(theirs)} runs")
print(f"open-ide with the same wrapper:               median {m(ours):.3f} s ({m(ours) / m(theirs):.3f}x)")
print(f"  added to the wrapper's own time:           {(m(ours) - m(theirs)) * 1000:.1f} ms, of which")
print(f"  resolution and planning (the dry run):      {m(dry) * 1000:.1f} ms")
print(f"open-ide with a wrapper that ends at once:    median {m(quick) * 1000:.1f} ms (resolution, the Studio lookups,")
print(f"  the broker proof, the writes, the spawn and the re-apply passes, which poll every 50 ms)")
print(f"open-ide --dry-run: median {m(dry) * 1000:.1f} ms over {len(dry)} runs")
changed = sorted(path for path in after if path != record and before.get(path) != after[path])
print(f"passes with nothing to change rewrote: {', '.join(changed) if changed else 'no file'}")
print(f"load average: before {load_before}, after {load_after}")
PY
