# What the cleanup SQL benches share, sourced with the bench's folder label and its arguments:
# `root`, `engine` (from $VELMORA_BUILD_DIR, default build/), `pairs` (the first argument, default
# 10), a private `work` folder removed on exit, and `cleanup_bench_python`, which runs the python
# script on its standard input after a prelude that reads engine, work, pairs and fixture from its
# arguments, writes the Policy `project` (a Server run configuration and a dev SQL Server database
# configuration), and defines `put`, `run` (a timed run that ends the bench when it fails, naming
# the first `shown` words), `pair` (interleaved runs of ours and `jq -c .` over the same file, the
# medians of each) and `load_average`.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
pairs="${2:-10}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is needed (apt-get install jq)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-$1-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

IFS= read -r -d '' cleanup_bench_prelude <<'PY' || true
import json, os, random, statistics, subprocess, sys, time
engine, work, pairs, fixture = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
project = os.path.join(work, "Policy")

def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)

put(os.path.join(project, ".idea/runConfigurations/Server.xml"),
    '<component name="ProjectRunConfigurationManager"><configuration name="Server" type="Application" '
    'factoryName="Application"><option name="VM_PARAMETERS" value="-Xmx2g -Dgw.pc.env=dev" />'
    '</configuration></component>\n')
put(os.path.join(project, "modules/configuration/config/database-config.xml"),
    '<database-config><database name="PolicyCenterDatabase" env="dev" dbtype="sqlserver"><dbcp-connection-pool '
    'jdbc-url="jdbc:sqlserver://dbhost:1433;databaseName=pc"/></database></database-config>\n')

def run(argv, shown=1):
    start = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv[:shown])} failed: {done.stderr.decode()[-2000:]}")
    return time.monotonic() - start

def pair(ours, path, n, shown=1):
    floor = ["jq", "-c", ".", path]
    a, b = [], []
    run(ours, shown); run(floor, shown)
    for i in range(n):
        first, second = (ours, floor) if i % 2 == 0 else (floor, ours)
        t1, t2 = run(first, shown), run(second, shown)
        if i % 2 == 0:
            a.append(t1); b.append(t2)
        else:
            b.append(t1); a.append(t2)
    return statistics.median(a), statistics.median(b)

def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())
PY

cleanup_bench_python() { python3 -c "$cleanup_bench_prelude$(cat)" "$@"; }
