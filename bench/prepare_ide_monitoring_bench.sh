#!/usr/bin/env bash
# `Velmora prepare-ide-monitoring` with a running fake Studio (a JVM started from the bundle's own
# runtime with Studio's arguments) against the peer: `javac` of the same agent and attacher sources
# plus the attacher run by hand against the same JVM (the JAR packed once beforehand), paired in one run. Median wall time of each
# and their ratio (target <= 1.2x).
# Usage: bench/prepare_ide_monitoring_bench.sh [runs] [jdk]   (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
runs="${1:-10}"
jdk="${2:-/usr/lib/jvm/java-17-openjdk-amd64}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }

work="$(mktemp -d)"
studio=""
trap '[[ -n "$studio" ]] && kill "$studio" 2>/dev/null; rm -rf "$work"' EXIT
app="$work/Zedorizid Studio.app"
home="$app/Contents/jbr/Contents/Home"
project="$work/project"
mkdir -p "$home/bin" "$app/Contents/MacOS" "$app/Contents/Resources" "$project/modules/configuration" \
  "$project/.idea/settings/config" "$project/.idea/settings/system" "$work/classes" "$work/by-hand/velmora/monitor"
cp "$jdk/bin/java" "$jdk/bin/javac" "$home/bin/"
cp "$jdk/release" "$home/"
ln -s "$jdk/lib" "$home/lib"
ln -s "$jdk/conf" "$home/conf"
printf '<plist><string>JetBrains</string></plist>\n' >"$app/Contents/Info.plist"
printf '#!/bin/sh\n' >"$app/Contents/MacOS/idea"
chmod 755 "$app/Contents/MacOS/idea"
printf '{"version":"2024.1","productCode":"IC","buildNumber":"241.15989.150"}' >"$app/Contents/Resources/product-info.json"
printf 'product.name=PolicyCenter\n' >"$project/modules/configuration/product.properties"
printf 'idea.config.path=.idea/settings/config\nidea.system.path=.idea/settings/system\n' \
  >"$project/.idea/settings/idea.properties"
mkdir -p "$work/src/com/intellij/idea"
printf 'package com.intellij.idea;\npublic class Main { public static void main(String[] a) throws Exception {\n  System.out.println("ready"); System.out.flush(); Thread.sleep(3600000); } }\n' \
  >"$work/src/com/intellij/idea/Main.java"
"$jdk/bin/javac" -d "$work/classes" "$work/src/com/intellij/idea/Main.java"
"$home/bin/java" -Djava.awt.headless=true "-Didea.home.path=$app/Contents" -Didea.platform.prefix=Studio \
  "-Didea.properties.file=$project/.idea/settings/idea.properties" -cp "$work/classes" com.intellij.idea.Main \
  >"$work/studio.out" &
studio=$!
until grep -q ready "$work/studio.out" 2>/dev/null; do sleep 0.1; done

# The by-hand peer: the same sources, compiled with the same flags, attached with the same attacher.
cp "$root/resources/ide_agents/VelmoraBuildCancelObserverAgentV1.java" \
  "$root/resources/ide_agents/VelmoraIdeMonitoringAgentV2.java" "$work/by-hand/velmora/monitor/"
cp "$root/resources/ide_agents/VelmoraBuildCancelObserverAttacher.java" "$work/by-hand/"
printf 'Manifest-Version: 1.0\nAgent-Class: velmora.monitor.VelmoraIdeMonitoringAgentV2\n\n' >"$work/manifest.txt"
evidence="$project/.idea/settings/system/log/velmora-build-cancel-events.log"
compile() {
  (cd "$work/by-hand" && "$home/bin/javac" --release 11 --add-modules jdk.attach \
    velmora/monitor/VelmoraBuildCancelObserverAgentV1.java velmora/monitor/VelmoraIdeMonitoringAgentV2.java \
    VelmoraBuildCancelObserverAttacher.java)
}
# The JAR is packed once, outside the timing (the engine packs it in-process).
compile
(cd "$work/by-hand" && "$jdk/bin/jar" cfm agent.jar "$work/manifest.txt" velmora/monitor/*.class)
by_hand() {
  compile && (cd "$work/by-hand" && "$home/bin/java" --add-modules jdk.attach -cp . VelmoraBuildCancelObserverAttacher "$studio" "$work/by-hand/agent.jar" \
      "$evidence"$'\n'"$work/by-hand/result.txt"$'\n\n\n')
}
engine_run() {
  "$engine" prepare-ide-monitoring --project-root "$project" --ide-app-path "$app" >"$work/report.json"
  grep -q '"cancel_click_observer_status":"attached"' "$work/report.json" ||
    { echo "not attached: $(cat "$work/report.json")" >&2; exit 1; }
}
engine_run  # the first run writes the project files; the pairs measure the steady state
mkdir -p "$(dirname "$evidence")"
now() { date +%s%N; }
: >"$work/times"
for _ in $(seq "$runs"); do
  a=$(now); engine_run; b=$(now); by_hand >/dev/null; c=$(now)
  echo "$(((b - a) / 1000000)) $(((c - b) / 1000000))" >>"$work/times"
done
python3 - "$work/times" <<'PY'
import statistics, sys
rows = [tuple(map(int, line.split())) for line in open(sys.argv[1])]
engine = statistics.median(r[0] for r in rows)
peer = statistics.median(r[1] for r in rows)
print(f"prepare-ide-monitoring: median {engine:.0f} ms; javac + attacher by hand: median {peer:.0f} ms; "
      f"ratio {engine / peer:.3f} (target <= 1.2, moonshot 1.05), {len(rows)} pairs")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
