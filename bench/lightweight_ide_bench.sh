#!/usr/bin/env bash
# The Lightweight IDE commands on a fixture project (a 64 KiB editor.xml, 40 inspection profiles
# of which one is active, the profile files of every layer), paired and interleaved, the one-minute
# load average noted beside each figure:
#   cycle    `set-lightweight-ide --enabled on` then `--enabled off` against a shell script that
#            copies the same seven files aside and back with cp and `sync -f` (the floor of writing
#            them durably): p50 of each whole cycle and their ratio (target <= 4, moonshot 2)
#   inspect  `inspect-lightweight-ide` of the managed project: p50 and p90 (target p50 <= 25 ms)
# Usage: bench/lightweight_ide_bench.sh [runs]   (default 20; the engine from $VELMORA_BUILD_DIR,
#        default build/). Runs with a temporary HOME and TMPDIR; nothing stays behind.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
[[ -x "$engine" ]] || { echo "missing $engine (scripts/build -- Velmora)" >&2; exit 1; }
runs="${1:-20}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }
load1() { cut -d' ' -f1 /proc/loadavg; }
fail() { echo "lightweight_ide_bench: $*" >&2; exit 1; }
record() { echo "$2" >>"$work/$1"; load1 >>"$work/$1.load"; }
percentile() { sort -n "$work/$1" | awk -v p="$2" '{v[NR]=$1} END {i=int((NR-1)*p+0.5)+1; print v[i]}'; }
mean_load() { awk '{s+=$1} END {printf "%.2f", s/NR}' "$work/$1.load"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }

project="$work/project"
profile="$project/.idea/settings/config"
mkdir -p "$project/modules/configuration" "$profile/options" "$project/.idea/inspectionProfiles"
printf 'product.name=PolicyCenter\n' >"$project/modules/configuration/product.properties"
printf 'plugins {\n  id "java"\n}\n' >"$project/modules/configuration/build.gradle"
printf '<application>\n  <component name="UISettings">\n    <option name="EDITOR_TAB_LIMIT" value="30" />\n  </component>\n</application>\n' \
  >"$profile/options/ui.lnf.xml"
{
  printf '<application>\n  <component name="CodeVisionSettings">\n    <option name="enabled" value="true" />\n  </component>\n'
  printf '  <component name="EditorSettingsExternalizable">\n'
  for index in $(seq 1 1300); do printf '    <option name="USER_OPTION_%04d" value="true" />\n' "$index"; done
  printf '  </component>\n</application>\n'
} >"$profile/options/editor.xml"
printf '<application>\n  <component name="Registry">\n    <entry key="x" value="1" />\n  </component>\n</application>\n' \
  >"$profile/options/ide.general.xml"
printf '<application>\n  <component name="AdvancedSettings">\n    <option name="settings">\n      <map>\n        <entry key="other" value="1" />\n      </map>\n    </option>\n  </component>\n</application>\n' \
  >"$profile/options/advancedSettings.xml"
printf '<application>\n  <component name="UpdatesConfigurable">\n    <option name="CHECK_NEEDED" value="true" />\n  </component>\n</application>\n' \
  >"$profile/options/updates.xml"
for index in $(seq 1 40); do
  name="Profile $index"
  [[ $index == 1 ]] && name="Project Default"
  {
    printf '<component name="InspectionProjectProfileManager">\n  <profile version="1.0">\n'
    printf '    <option name="myName" value="%s" />\n' "$name"
    for tool in $(seq 1 60); do
      printf '    <inspection_tool class="UserInspection%02d" enabled="true" level="WARNING" enabled_by_default="true" />\n' "$tool"
    done
    printf '  </profile>\n</component>\n'
  } >"$project/.idea/inspectionProfiles/profile$index.xml"
done
[[ $(stat -c %s "$profile/options/editor.xml") -ge 65536 ]] || fail "editor.xml is smaller than 64 KiB"

studio="$work/Studio.app"
mkdir -p "$studio/Contents/MacOS" "$studio/Contents/Resources"
printf '<plist><string>JetBrains</string></plist>\n' >"$studio/Contents/Info.plist"
printf '#!/bin/sh\n' >"$studio/Contents/MacOS/idea" && chmod 755 "$studio/Contents/MacOS/idea"
printf '{"version":"2024.1","productCode":"IC","buildNumber":"223.8836.41"}\n' >"$studio/Contents/Resources/product-info.json"

seven=("$profile/options/ui.lnf.xml" "$profile/options/editor.xml" "$profile/options/ide.general.xml"
  "$profile/options/advancedSettings.xml" "$profile/options/updates.xml"
  "$project/.idea/inspectionProfiles/profile1.xml" "$project/modules/configuration/build.gradle")
aside="$work/aside"
mkdir -p "$aside"
copy_cycle() {
  local file
  for file in "${seven[@]}"; do cp "$file" "$aside/$(basename "$file")"; sync -f "$aside/$(basename "$file")"; done
  for file in "${seven[@]}"; do cp "$aside/$(basename "$file")" "$file"; sync -f "$file"; done
}
set_mode() {
  "$engine" set-lightweight-ide --project-root "$project" --ide-app-path "$studio" --enabled "$1" >/dev/null \
    2>"$work/last.err" || fail "set $1: $(head -c 600 "$work/last.err")"
}

before=$(cd "$project" && find . -type f | sort | xargs sha256sum)
for _ in $(seq "$runs"); do
  start=$(now_us); set_mode on; set_mode off; end=$(now_us)
  record cycle $(((end - start) / 1000))
  start=$(now_us); copy_cycle; end=$(now_us)
  record copy $(((end - start) / 1000))
done
after=$(cd "$project" && find . -type f | sort | xargs sha256sum)
[[ "$before" == "$after" ]] || fail "the project changed across on/off cycles"

set_mode on
for _ in $(seq "$runs"); do
  start=$(now_us)
  "$engine" inspect-lightweight-ide --project-root "$project" --ide-app-path "$studio" >/dev/null || fail "inspect"
  end=$(now_us)
  record inspect $(((end - start) / 1000))
done
set_mode off

echo "cycle on+off p50 $(percentile cycle 0.5) ms (load $(mean_load cycle)); cp+sync -f of the seven files p50" \
  "$(percentile copy 0.5) ms (load $(mean_load copy)); ratio $(ratio "$(percentile cycle 0.5)" "$(percentile copy 0.5)")"
echo "inspect-lightweight-ide p50 $(percentile inspect 0.5) ms p90 $(percentile inspect 0.9) ms (load $(mean_load inspect))"
