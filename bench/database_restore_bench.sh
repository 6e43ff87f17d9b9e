#!/usr/bin/env bash
# `restore-database` of a 1 GiB H2 backup on one volume: the dry run plus the real run with its
# token, against what the restore must at least do, `sha256sum` of the backup plus `cp` of it.
# The backup is a real H2 store (rows of 1 MiB written by H2's RunScript, with Debian's H2 JAR in
# the project's admin/lib), since the restore proves it opens before the swap. Both sides run in
# interleaved pairs; prints the medians, their ratio (target 1.2x) and the load average before
# and after.
# Usage: bench/database_restore_bench.sh [pairs] [MiB]   (engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
pairs="${1:-3}"
mib="${2:-1024}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-database-restore-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$engine" "$work" "$pairs" "$mib" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
engine, work, pairs, mib = sys.argv[1], os.path.realpath(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
project = os.path.join(work, "Policy")
home = os.path.join(work, "home")
os.makedirs(home)

def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)

put(os.path.join(project, "modules/configuration/product.properties"), "product.name=PolicyCenter\n")
put(os.path.join(project, ".idea/settings/idea.properties"), "idea.config.path=x\n")
put(os.path.join(project, ".idea/workspace.xml"),
    '<project version="4"><component name="RunManager"><configuration name="Server" type="Application" '
    'factoryName="Application"><option name="MAIN_CLASS_NAME" '
    'value="com.zedorizid.commons.jetty.GWServerJettyServerMain"/><option name="VM_PARAMETERS" '
    'value="-Dgw.port=18998 -Dgw.pc.env=dev"/></configuration></component></project>')
put(os.path.join(project, "modules/configuration/config/database-config.xml"),
    '<database-config><database name="PolicyCenterDatabase" env="dev" dbtype="h2">'
    f'<dbcp-connection-pool jdbc-url="jdbc:h2:file:{project}/db/pc"/></database></database-config>')

def fill(path, seed):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for i in range(mib):
            out.write(chunk[:-8] + i.to_bytes(4, "little") + seed.to_bytes(4, "little"))
    os.chmod(path, 0o600)

database = os.path.join(project, "db/pc.mv.db")
os.makedirs(os.path.dirname(database))
os.makedirs(os.path.join(project, "admin/lib"))
jar = os.path.join(project, "admin/lib/h2-2.1.214.jar")
shutil.copyfile("/usr/share/java/h2-2.1.214.jar", jar)
backup = os.path.join(work, "backup.mv.db")
fill(database, 1)
script = os.path.join(work, "backup.sql")
put(script, "CREATE TABLE PC_BLOB (ID INT PRIMARY KEY, V VARBINARY(1048576));\n"
    f"INSERT INTO PC_BLOB SELECT X, SECURE_RAND(1048000) FROM SYSTEM_RANGE(1, {mib});\nSHUTDOWN COMPACT;\n")
subprocess.run([shutil.which("java"), "-cp", jar, "org.h2.tools.RunScript", "-url",
                "jdbc:h2:file:" + backup[:-len(".mv.db")], "-user", "", "-password", "", "-script", script],
               check=True)
os.chmod(backup, 0o600)
env = dict(os.environ, HOME=home)
base = [engine, "restore-database", "--project-root", project, "--application-name", "Server", "--env", "dev",
        "--backup-path", backup]

def run(argv, **kwargs):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kwargs)
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed: {done.stderr.decode()[-2000:]}")
    return done.stdout

def restore():
    start = time.monotonic()
    token = json.loads(run(base + ["--dry-run"]))["confirmation_token"]
    run(base + ["--confirmation-token", token])
    return time.monotonic() - start

def baseline():
    copy = os.path.join(work, "copy.mv.db")
    start = time.monotonic()
    run(["sha256sum", backup])
    run(["cp", backup, copy])
    elapsed = time.monotonic() - start
    os.remove(copy)
    return elapsed

load_before = open("/proc/loadavg").read().split()[:3]
ours, theirs = [], []
for _ in range(pairs):
    ours.append(restore())
    theirs.append(baseline())
load_after = open("/proc/loadavg").read().split()[:3]
a, b = statistics.median(ours), statistics.median(theirs)
print(f"restore-database dry run + real run, {mib} MiB H2 backup: p50 {a:.2f} s")
print(f"sha256sum + cp of the backup:                     p50 {b:.2f} s")
print(f"backup {os.path.getsize(backup) / 2**20:.0f} MiB; ratio {a / b:.2f}x (target 1.2x); load before {' '.join(load_before)}, after {' '.join(load_after)}")
PY
