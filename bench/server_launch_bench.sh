#!/usr/bin/env bash
# The engine's own share of `dispatch start-server`, `stop-server` and `restart-server` against the
# fake server (the fake_process helper as the project's java), which is ready 3 s after its spawn
# and answers its stop port at once; monitoring polls every 100 ms. Each round starts, restarts and
# stops once, in a temporary HOME. Prints the medians: the start's total, what it adds to the
# fake's 3 s (split into preparation up to the spawn, the ready line, and the wait from the ready
# line to the verified login), the stop and the restart, and the load average.
# Usage: bench/server_launch_bench.sh [rounds]   (engine and helper from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
helper="$build/test-helpers/fake_process"
rounds="${1:-5}"
[[ -x "$engine" && -x "$helper" ]] || { echo "build the engine and test helpers first (scripts/build)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-launch-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Not exec: the EXIT trap must outlive python to remove the folder.
python3 - "$engine" "$helper" "$work" "$rounds" <<'PY'
import os, shutil, statistics, subprocess, sys, time
engine, helper, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
home = os.path.join(work, "home"); os.makedirs(home)
jdk = os.path.join(work, "jdk"); os.makedirs(os.path.join(jdk, "bin"))
shutil.copy(helper, os.path.join(jdk, "bin/java"))
pc = os.path.join(work, "pc")
classes = os.path.join(pc, "modules/configuration/out/classes/com/zedorizid/commons/jetty")
os.makedirs(classes); os.makedirs(os.path.join(pc, ".idea"))
open(os.path.join(classes, "GWServerJettyServerMain.class"), "w").close()
open(os.path.join(pc, "modules/configuration/product.properties"), "w").write("product.name=PolicyCenter\n")
open(os.path.join(pc, ".idea/modules.xml"), "w").write(
    '<project><component name="ProjectModuleManager"><modules><module '
    'filepath="$PROJECT_DIR$/modules/configuration/configuration.iml"/></modules></component></project>')
open(os.path.join(pc, "modules/configuration/configuration.iml"), "w").write(
    '<module><component name="NewModuleRootManager"><output url="file://$MODULE_DIR$/out/classes"/>'
    '<orderEntry type="sourceFolder"/></component></module>')
port = 23000 + (os.getpid() % 500) * 2
open(os.path.join(pc, ".idea/workspace.xml"), "w").write(
    '<project><component name="RunManager"><configuration name="Server" type="Application" factoryName="Application">'
    '<option name="MAIN_CLASS_NAME" value="com.zedorizid.commons.jetty.GWServerJettyServerMain"/>'
    '<module name="configuration"/>'
    f'<option name="VM_PARAMETERS" value="-Dgw.port={port} -DSTOP.PORT={port - 1} -Dgw.pc.env=local"/>'
    '<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>'
    f'<option name="ALTERNATIVE_JRE_PATH" value="{jdk}"/>'
    '<envs><env name="FAKE_SERVER" value="ready"/><env name="FAKE_SERVER_DELAY_MS" value="3000"/></envs>'
    '</configuration></component></project>')
config = os.path.join(work, "velmora.toml")
open(config, "w").write("[monitoring]\nenabled = true\npoll_interval_ms = 100\nstartup_timeout_seconds = 60\n")
env = dict(os.environ, HOME=home)
ticks = os.sysconf("SC_CLK_TCK")

def run(command, *extra):
    began = time.time()
    done = subprocess.run([engine, "--config", config, "dispatch", command, "--project-root", pc, *extra],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{command} failed: {done.stderr}")
    return began, time.time()

def server():
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = open(f"/proc/{pid}/cmdline").read()
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        if f"-Dgw.port={port}" in cmdline and ") Z" not in stat:
            return int(pid), int(stat.rsplit(")", 1)[1].split()[19])
    return None

def started_at(start_ticks):
    uptime = float(open("/proc/uptime").read().split()[0])
    return time.time() - uptime + start_ticks / ticks

starts, prep, ready_to_login, stops, restarts = [], [], [], [], []
for _ in range(rounds):
    began, ended = run("start-server")
    pid, start_ticks = server()
    spawned = started_at(start_ticks)
    starts.append(ended - began)
    prep.append(spawned - began)
    ready_to_login.append(ended - (spawned + 3.0))
    pid, _ = server()
    instance = subprocess.run([engine, "scan-processes", "--project-root", pc, "--application-name", "Server"],
                              env=env, capture_output=True, text=True).stdout
    import json
    entry = next(e for e in json.loads(instance)["processes"] if e["pid"] == pid)
    ident = next(e["source"] for e in entry["evidence"] if e["marker"] == "process_instance_id")
    b, e = run("restart-server", "--expected-server-pid", str(pid), "--expected-server-process-instance-id", ident)
    restarts.append(e - b)
    pid, _ = server()
    entry = next(x for x in json.loads(subprocess.run(
        [engine, "scan-processes", "--project-root", pc, "--application-name", "Server"],
        env=env, capture_output=True, text=True).stdout)["processes"] if x["pid"] == pid)
    ident = next(x["source"] for x in entry["evidence"] if x["marker"] == "process_instance_id")
    b, e = run("stop-server", "--expected-server-pid", str(pid), "--expected-server-process-instance-id", ident)
    stops.append(e - b)

med = statistics.median
print(f"start-server total        {med(starts):6.3f} s (fake ready after 3 s: x{med(starts) / 3:.2f})")
print(f"  added by the engine     {med(starts) - 3:6.3f} s   target <= 0.75 s, <= 1.25x")
print(f"    preparation to spawn  {med(prep):6.3f} s")
print(f"    ready line to login   {med(ready_to_login):6.3f} s")
print(f"stop-server (exact)       {med(stops):6.3f} s   target <= 1 s")
print(f"restart-server (exact)    {med(restarts):6.3f} s   target <= {med(starts) + med(stops) + 1:.3f} s (both + 1 s)")
print(f"load average              {' '.join(open('/proc/loadavg').read().split()[:3])}")
PY
