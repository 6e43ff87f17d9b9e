#!/usr/bin/env bash
# The AGENTS.md guidance and theme commands on fixture projects, the one-minute load average
# noted beside each figure:
#   sync-current  `sync-application-agents-guidance` on a 1 MiB AGENTS.md (user text around the six
#                 blocks) that is already current: p50 and p90 (target p50 <= 30 ms)
#   sync-refresh  the same after one block was edited by hand, so that every run rewrites the file
#                 durably: p50 and p90 (target p50 <= 30 ms)
#   optimize      `optimize-theme` of 8 themes with a 50 KiB template: p50
# Usage: bench/theme_bench.sh [runs]   (default 30; the engine from $VELMORA_BUILD_DIR, default
#        build/). Runs with a temporary HOME and TMPDIR; nothing stays behind.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
[[ -x "$engine" ]] || { echo "missing $engine (scripts/build --target Velmora)" >&2; exit 1; }
runs="${1:-30}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }
load1() { cut -d' ' -f1 /proc/loadavg; }
fail() { echo "theme_bench: $*" >&2; exit 1; }
record() { echo "$2" >>"$work/$1"; load1 >>"$work/$1.load"; }
percentile() { sort -n "$work/$1" | awk -v p="$2" '{v[NR]=$1} END {i=int((NR-1)*p+0.5)+1; print v[i]}'; }
mean_load() { awk '{s+=$1} END {printf "%.2f", s/NR}' "$work/$1.load"; }
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us/1000}'; }

project="$work/project"
mkdir -p "$project/modules/configuration" "$project/.idea/runConfigurations"
printf 'product.name=PolicyCenter\n' >"$project/modules/configuration/product.properties"
printf '%s' '<component name="ProjectRunConfigurationManager"><configuration name="Server" type="Application" factoryName="Application"><option name="MAIN_CLASS_NAME" value="com.zedorizid.Main"/><option name="VM_PARAMETERS" value="-Dgw.port=8080 -DSTOP.PORT=8081"/></configuration></component>' \
  >"$project/.idea/runConfigurations/Server.xml"
studio="$work/Studio.app"
mkdir -p "$studio/Contents/Resources"
printf '{"version":"2024.1","productCode":"IC","buildNumber":"223.8836.41"}\n' >"$studio/Contents/Resources/product-info.json"
guidance=(--project-root "$project" --application-name Server --ide-app-path "$studio")
sync_guidance() { "$engine" sync-application-agents-guidance "${guidance[@]}" >"$work/out.json" || fail "sync failed"; }

# User text before, between and after the blocks, to 1 MiB in all.
head -c 350000 /dev/zero | tr '\0' 'u' | fold -w 99 >"$project/AGENTS.md"
sync_guidance
head -c 350000 /dev/zero | tr '\0' 'v' | fold -w 99 >>"$project/AGENTS.md"
head -c 340000 /dev/zero | tr '\0' 'w' | fold -w 99 >"$work/pad"
awk 'NR == FNR {pad = pad $0 "\n"; next} /velmora:boolean-comparisons-guidance:start/ {printf "%s", pad} {print}' \
  "$work/pad" "$project/AGENTS.md" >"$work/agents" && cat "$work/agents" >"$project/AGENTS.md"
sync_guidance
size=$(stat -c %s "$project/AGENTS.md")
((size >= 1000000)) || fail "AGENTS.md is only $size bytes"
grep -q '"changed":false' <(sync_guidance; cat "$work/out.json") || fail "the fixture is not current"

for _ in $(seq 1 "$runs"); do
  start=$(now_us)
  sync_guidance
  record sync-current $(($(now_us) - start))
  sed -i 's/^- Never add `== true`/- Never ever add `== true`/' "$project/AGENTS.md"
  start=$(now_us)
  sync_guidance
  record sync-refresh $(($(now_us) - start))
  grep -q '"changed":true' "$work/out.json" || fail "the edited block was not refreshed"
done

themes="$work/themes"
for index in $(seq 1 8); do mkdir -p "$themes/theme$index" && printf 'x' >"$themes/theme$index/customer.scss"; done
{
  for block in $(seq 1 64); do
    printf '```css\n'
    for rule in $(seq 1 12); do printf '.gw-Widget%d-%d, .gw-Other%d { margin: 0 .5em; padding: 1px  2px }\n' "$block" "$rule" "$rule"; done
    printf '```\n\n'
  done
} >"$work/template.md"
for _ in $(seq 1 "$runs"); do
  start=$(now_us)
  ZEDORIZID_THEME_TEMPLATE_PATH="$work/template.md" "$engine" optimize-theme --project-root "$themes" || fail "optimize-theme failed"
  record optimize $(($(now_us) - start))
done

echo "AGENTS.md: $size bytes, $runs runs each"
for name in sync-current sync-refresh; do
  echo "$name: p50 $(ms "$(percentile $name 0.5)") ms, p90 $(ms "$(percentile $name 0.9)") ms (target p50 <= 30 ms; load $(mean_load $name))"
done
echo "optimize (8 themes, $(stat -c %s "$work/template.md")-byte template): p50 $(ms "$(percentile optimize 0.5)") ms (load $(mean_load optimize))"
