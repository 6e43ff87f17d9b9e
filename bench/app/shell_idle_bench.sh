#!/usr/bin/env bash
# The desktop app at rest: the bundle on a virtual display over a home of 50 fixture projects,
# measured over one minute after a 15-second warm-up. Prints the app's own CPU (children
# excluded) as a share of one core, the app with its reaped engine children against
# `ps -axo pid,ppid,etime,args` run every second over the same minute, and the resident memory at
# the first minute and, with BENCH_MINUTES=10, after ten minutes.
# Usage: bench/app/shell_idle_bench.sh   (the bundle from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
app="${VELMORA_BUILD_DIR:-$root/build}/VelmoraMac.app/Contents/MacOS/VelmoraMac"
minutes="${BENCH_MINUTES:-1}"
[[ -x "$app" ]] || { echo "build the app first (scripts/build)" >&2; exit 1; }

home="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
for i in $(seq -w 1 50); do
  project="$home/Projects/p$i"
  mkdir -p "$project/modules/configuration" "$project/.idea"
  echo "product.name=PolicyCenter" >"$project/modules/configuration/product.properties"
  cat >"$project/.idea/workspace.xml" <<XML
<project version="4"><component name="RunManager"><configuration name="Server" type="Application" factoryName="Application"><option name="MAIN_CLASS_NAME" value="com.zedorizid.commons.jetty.GWServerJettyServerMain"/><option name="VM_PARAMETERS" value="-Dgw.port=$((8100 + 10#$i))"/></configuration></component></project>
XML
done

HOME="$home" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$app" >"$home/app.log" 2>&1 &
pid=$!
sleep 15
ticks="$(getconf CLK_TCK)"
# utime stime cutime cstime of the app (fields 14 to 17 of /proc/PID/stat).
cpu() { awk '{ sub(/^.*\) /, ""); print $12, $13, $14, $15 }' "/proc/$pid/stat"; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
read -r u0 s0 cu0 cs0 < <(cpu)
baseline="$(bash -c 'for _ in $(seq 60); do ps -axo pid,ppid,etime,args >/dev/null; sleep 1; done; times' | tail -1)"
read -r u1 s1 cu1 cs1 < <(cpu)
rss1="$(rss)"
python3 - "$ticks" "$u0" "$s0" "$cu0" "$cs0" "$u1" "$s1" "$cu1" "$cs1" "$baseline" <<'PY'
import re, sys
t = float(sys.argv[1]); v = [float(x) for x in sys.argv[2:10]]
own = (v[4] + v[5] - v[0] - v[1]) / t
children = (v[6] + v[7] - v[2] - v[3]) / t
parts = re.findall(r"(\d+)m([\d.]+)s", sys.argv[10])
ps = sum(int(m) * 60 + float(s) for m, s in parts)
print(f"app own CPU: {own:.2f} s in 60 s = {own / 60 * 100:.2f} % of one core (target <= 2 %)")
print(f"app + engine children: {own + children:.2f} s; ps -axo every second: {ps:.2f} s; "
      f"ratio {((own + children) / ps) if ps else float('inf'):.2f} (target <= 3)")
PY
echo "resident memory after the first minute: ${rss1} KiB"
if [[ "$minutes" -gt 1 ]]; then
  sleep $(((minutes - 1) * 60))
  rss2="$(rss)"
  echo "resident memory after $minutes minutes: ${rss2} KiB ($(python3 -c "print(f'{($rss2 - $rss1) / $rss1 * 100:+.1f}')") %, target within 10 %)"
fi
grep -c "" "$home/app.log" | xargs echo "log lines:"
