#!/usr/bin/env bash
# `Velmora inspect-ide-plugins` over 300 plug-in JARs (150 directory plug-ins in the IDE bundle, each
# its JAR in lib/, and 150 single JARs in the profile; every JAR holds its descriptor among 40 class
# entries) against `unzip -p` of the same 300 descriptors, paired in one run. Median and p90 wall
# time of each and their ratio.
# Usage: bench/inspect_ide_plugins_bench.sh [runs]   (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
runs="${1:-20}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
command -v unzip >/dev/null || { echo "unzip is needed for the baseline" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
home="$work/home"
project="$work/project"
app="$work/Zedorizid Studio.app"
config="$home/Library/Application Support/JetBrains/ZedoStudio2024.1"
mkdir -p "$project/modules/configuration" "$app/Contents/MacOS" "$app/Contents/Resources" "$config/plugins"
printf 'product.name=PolicyCenter\n' >"$project/modules/configuration/product.properties"
printf '<plist><string>JetBrains</string></plist>\n' >"$app/Contents/Info.plist"
printf '#!/bin/sh\n' >"$app/Contents/MacOS/idea"
chmod 755 "$app/Contents/MacOS/idea"
printf '{"name":"Zedorizid Studio","version":"2024.1","productCode":"IC","buildNumber":"241.14494.240","dataDirectoryName":"ZedoStudio2024.1"}' \
  >"$app/Contents/Resources/product-info.json"

python3 - "$app/Contents/plugins" "$config/plugins" "$work/jars.txt" <<'PY'
import os, random, sys, zipfile
bundled, user, listing = sys.argv[1:4]
random.seed(7)
paths = []
for i in range(300):
    if i < 150:
        path = os.path.join(bundled, f"plugin{i:03}", "lib", f"plugin{i:03}.jar")
    else:
        path = os.path.join(user, f"plugin{i:03}.jar")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as jar:
        jar.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        for c in range(20):
            jar.writestr(f"com/example/p{i}/C{c}.class", bytes(random.getrandbits(8) for _ in range(1500)))
        depends = "".join(f"<depends>com.example.p{d}</depends>" for d in range(max(0, i - 3), i))
        jar.writestr("META-INF/plugin.xml",
                     f"<idea-plugin><id>com.example.p{i}</id><name>Plugin {i}</name><version>1.{i}</version>"
                     f"<vendor>Example</vendor><description><![CDATA[Plugin <b>{i}</b> does things.<br>More.]]>"
                     f"</description>{depends}</idea-plugin>")
        for c in range(20, 40):
            jar.writestr(f"com/example/p{i}/C{c}.class", bytes(random.getrandbits(8) for _ in range(1500)))
    paths.append(path)
with open(listing, "w") as out:
    out.write("\n".join(paths) + "\n")
PY
mapfile -t jars <"$work/jars.txt"

inspect() { HOME="$home" "$engine" inspect-ide-plugins --project-root "$project" --ide-app-path "$app"; }
unzip_all() { for jar in "${jars[@]}"; do unzip -p "$jar" META-INF/plugin.xml; done; }
plugins="$(inspect | grep -o '"id":"com.example.p[0-9]*"' | wc -l)"
[[ "$plugins" == 300 ]] || { echo "the snapshot lists $plugins plug-ins, expected 300" >&2; exit 1; }
[[ "$(unzip_all | grep -o '<idea-plugin>' | wc -l)" == 300 ]] || { echo "unzip did not read 300 descriptors" >&2; exit 1; }
echo "plug-in JARs: 300, runs: $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg)"

timed() {  # label command...
  local label="$1" start end
  shift
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$work/$label.us"
}
for ((i = 0; i < runs; i++)); do
  timed unzip unzip_all
  timed inspect inspect
done

stat() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)], a[int(NR*0.9+0.5)]}'; }
for label in unzip inspect; do
  read -r median p90 < <(stat "$work/$label.us")
  printf "%-8s median %8d µs  p90 %8d µs\n" "$label" "$median" "$p90"
  eval "${label}_median=$median"
done
awk -v i="$inspect_median" -v u="$unzip_median" 'BEGIN { printf "inspect/unzip %.3f\n", i / u }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
