#!/usr/bin/env bash
# `Velmora monitor-server-memory` against `jstat -gc <pid> 5s` following the same real JDK 17
# server (G1, -Xms256m -Xmx256m) for the same span: CPU time (user + system) and peak resident
# memory of each (GNU time). Goal: the monitor at most 1/10 of jstat in both.
# Usage: bench/server_memory_monitor_bench.sh [seconds]   (default 300; the engine from
#        $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
seconds="${1:-300}"
jdk=/usr/lib/jvm/java-17-openjdk-amd64
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
[[ -x "$jdk/bin/javac" ]] || { echo "needs $jdk (openjdk-17-jdk-headless)" >&2; exit 1; }

work="$(mktemp -d)"
server=""
cleanup() { [[ -n "$server" ]] && kill "$server" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The server: a main class named as the Zedorizid server's that idles until its control file says exit.
mkdir -p "$work/src" "$work/classes" "$work/project/modules/configuration" "$work/project/.idea"
cat >"$work/src/GWServerJettyServerMain.java" <<'JAVA'
package com.zedorizid.commons.jetty;
import java.nio.file.*;
public class GWServerJettyServerMain {
  public static void main(String[] args) throws Exception {
    Path control = Paths.get(args[0]);
    while (!Files.exists(control)) Thread.sleep(50);
  }
}
JAVA
"$jdk/bin/javac" -d "$work/classes" "$work/src/GWServerJettyServerMain.java"
project="$(cd "$work/project" && pwd -P)"
port=$((20000 + RANDOM % 20000))
echo "product.name=PolicyCenter" >"$project/modules/configuration/product.properties"
cat >"$project/.idea/workspace.xml" <<XML
<project version="4"><component name="RunManager"><configuration name="Server" type="Application" factoryName="Application"><option name="MAIN_CLASS_NAME" value="com.zedorizid.commons.jetty.GWServerJettyServerMain"/><option name="VM_PARAMETERS" value="-Xms256m -Xmx256m -Dgw.port=$port -Dgw.pc.env=dev"/><option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/><option name="ALTERNATIVE_JRE_PATH" value="$jdk"/></configuration></component></project>
XML
"$jdk/bin/java" -XX:+UseG1GC -Xms256m -Xmx256m -Dgw.port=$port -DSTOP.PORT=$((port + 1)) -Dgw.pc.env=dev \
  -Dgw.devroot.dir="$project" -cp "$work/classes" com.zedorizid.commons.jetty.GWServerJettyServerMain \
  "$work/stop" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do [[ -s "/tmp/hsperfdata_$(id -un)/$server" ]] && break; sleep 0.1; done
sleep 1
export VELMORA_SERVER_MEMORY_TUNING_PATH="$work/store/server-memory-tuning.json"
# The live launch of the inspection names the server's process instance.
instance="$("$engine" inspect-server-memory --project-root "$project" --application-name Server --environment dev \
  | grep -o '"process_instance_id":"[0-9a-f]*"' | cut -d'"' -f4)"
[[ -n "$instance" ]] || { echo "could not read the server's process instance id" >&2; exit 1; }

# The monitor's parent is GNU time, which the inner shell names as its own parent.
/usr/bin/time -f "%U %S %M" -o "$work/monitor.time" sh -c 'exec "$0" monitor-server-memory --project-root "$1" \
  --application-name Server --environment dev --server-pid "$2" --process-instance-id "$3" --parent-pid "$PPID"' \
  "$engine" "$project" "$server" "$instance" &
monitor=$!
/usr/bin/time -f "%U %S %M" -o "$work/jstat.time" "$jdk/bin/jstat" -gc "$server" 5s $((seconds / 5)) >/dev/null &
jstat=$!
# Private (anonymous) resident memory of each, the most seen at any 5 s look: GNU time's peak
# also counts the shared libraries' pages.
anon() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
sleep 2
velmora="$(pgrep -P "$monitor")"
java="$(pgrep -P "$jstat")"
monitor_anon=0; jstat_anon=0
while kill -0 "$jstat" 2>/dev/null; do
  a="$(anon "$velmora")"; ((a > monitor_anon)) && monitor_anon=$a
  a="$(anon "$java")"; ((a > jstat_anon)) && jstat_anon=$a
  sleep 5
done
wait "$jstat"
touch "$work/stop"
wait "$server"; server=""
wait "$monitor"

report() {  # label file anon-kib
  read -r user system rss <"$2"
  awk -v l="$1" -v u="$user" -v s="$system" -v r="$rss" -v a="$3" \
    'BEGIN { printf "%-8s cpu %7.2f s   peak rss %7.1f MiB   private rss %7.1f MiB\n", l, u + s, r / 1024, a / 1024 }'
}
echo "span: $seconds s, one sample every 5 s"
report monitor "$work/monitor.time" "$monitor_anon"
report jstat "$work/jstat.time" "$jstat_anon"
python3 - "$VELMORA_SERVER_MEMORY_TUNING_PATH" <<'PY' || true
import json, sys
launch = json.load(open(sys.argv[1]))["profiles"][0]["launches"][0]
print(f"recorded: {launch['outcome']}, {launch['sample_count']} samples")
PY
