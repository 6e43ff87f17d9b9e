#!/usr/bin/env bash
# `update-endpoints` against running the same sqlcmd argument list directly, on a fixture project
# with a fake sqlcmd that only reads its script, in interleaved pairs. Prints both medians (p50),
# their ratio and the load average, and beside them `env` running the same sqlcmd: the least any
# command of its own that starts sqlcmd can cost, one more process's start and exit.
# Usage: bench/update_endpoints_bench.sh [pairs]   (engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
pairs="${1:-40}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-update-endpoints-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$engine" "$work" "$pairs" <<'PY'
import os, statistics, subprocess, sys, time
engine, work, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3])
project = os.path.join(work, "Claims")
endpoints = os.path.join(project, "modules/configuration/external/Upgrade/BeforeStartingServer/Endpoints")

def put(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)

put(os.path.join(project, ".idea/runConfigurations/Server.xml"),
    '<component name="ProjectRunConfigurationManager"><configuration name="Server" type="Application" '
    'factoryName="Application"><option name="VM_PARAMETERS" value="-Xmx2g -Dgw.pc.env=dev" />'
    '</configuration></component>\n')
put(os.path.join(project, "modules/configuration/config/database-config.xml"),
    '<database-config><database name="PolicyCenterDatabase" env="dev"><dbcp-connection-pool '
    'jdbc-url="jdbc:sqlserver://dbhost:1433;databaseName=db"/></database></database-config>\n')
script = os.path.join(endpoints, "DevEndpointsQuery.sql")
put(script, "UPDATE endpoints SET url = 'dev';\n")
sqlcmd = os.path.join(work, "sqlcmd")
put(sqlcmd, '#!/bin/sh\nwhile [ $# -gt 1 ]; do [ "$1" = -i ] && cat "$2" >/dev/null; shift; done\n', 0o755)
env = dict(os.environ, SQLCMD=sqlcmd)
ours = [engine, "update-endpoints", "--project-root", project, "--application-name", "Server"]
theirs = [sqlcmd, "-S", "dbhost,1433", "-d", "db", "-E", "-b", "-I", "-i", script]
wrapped = ["/usr/bin/env"] + theirs

def run(argv):
    start = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed: {done.stderr.decode()[-2000:]}")
    return time.monotonic() - start

load_before = " ".join(f"{v:.2f}" for v in os.getloadavg())
run(ours); run(theirs); run(wrapped)
a, b, w = [], [], []
for i in range(pairs):
    if i % 2 == 0:
        a.append(run(ours)); b.append(run(theirs)); w.append(run(wrapped))
    else:
        w.append(run(wrapped)); b.append(run(theirs)); a.append(run(ours))
m = statistics.median
load_after = " ".join(f"{v:.2f}" for v in os.getloadavg())
print(f"sqlcmd run directly:  p50 {m(b) * 1000:.2f} ms over {len(b)} runs")
print(f"update-endpoints:     p50 {m(a) * 1000:.2f} ms over {len(a)} runs ({m(a) / m(b):.3f}x; target <= 1.2x)")
print(f"env running sqlcmd:   p50 {m(w) * 1000:.2f} ms over {len(w)} runs ({m(w) / m(b):.3f}x)")
print(f"load average: before {load_before}, after {load_after}")
PY
