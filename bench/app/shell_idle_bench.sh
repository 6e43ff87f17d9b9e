#!/usr/bin/env bash
# The desktop app at rest: the bundle on a virtual X display (Xvfb) with fresh preferences over a
# home of 50 fixture projects, measured over one minute after a 15-second warm-up. Prints the app's
# own CPU (children excluded) as a share of one core, the app with its reaped engine children
# against `ps -axo pid,ppid,etime,args` run every second over the same minute, the engine runs of
# the warm-up and of the minute by subcommand (the engine is started through a recording shim, whose
# own shell start counts against the app), the resident memory at the first minute and, with
# BENCH_MINUTES=10, after ten minutes, and the load average.
# Usage: bench/app/shell_idle_bench.sh   (the bundle and engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
app="$build/VelmoraMac.app/Contents/MacOS/VelmoraMac"
engine="$build/src/main/Velmora"
minutes="${BENCH_MINUTES:-1}"
[[ -x "$app" && -x "$engine" ]] || { echo "build the app and the engine first (scripts/build)" >&2; exit 1; }

home="$(mktemp -d)"
pid=""
xvfb=""
cleanup() {
  [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [[ -n "$xvfb" ]] && kill -TERM "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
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
cat >"$home/engine" <<SH
#!/bin/sh
echo "\$1" >>"$home/runs"
exec "$engine" "\$@"
SH
chmod +x "$home/engine"
: >"$home/runs"

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 2560x1600x24 -nolisten tcp >"$home/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 10 display <&3 || { echo "Xvfb did not start" >&2; exit 1; }
exec 3<&-

HOME="$home" DISPLAY=":$display" QT_QPA_PLATFORM=xcb VELMORA_CLI_PATH="$home/engine" "$app" >"$home/app.log" 2>&1 &
pid=$!
sleep 15
warmup_runs="$(wc -l <"$home/runs")"
ticks="$(getconf CLK_TCK)"
# utime stime cutime cstime of the app (fields 14 to 17 of /proc/PID/stat).
cpu() { awk '{ sub(/^.*\) /, ""); print $12, $13, $14, $15 }' "/proc/$pid/stat"; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
load0="$(cut -d' ' -f1-3 /proc/loadavg)"
read -r u0 s0 cu0 cs0 < <(cpu)
baseline="$(bash -c 'for _ in $(seq 60); do ps -axo pid,ppid,etime,args >/dev/null; sleep 1; done; times' | tail -1)"
read -r u1 s1 cu1 cs1 < <(cpu)
minute_runs="$(wc -l <"$home/runs")"
rss1="$(rss)"
python3 - "$ticks" "$u0" "$s0" "$cu0" "$cs0" "$u1" "$s1" "$cu1" "$cs1" "$baseline" <<'PY'
import re, sys
t = float(sys.argv[1]); v = [float(x) for x in sys.argv[2:10]]
own = (v[4] + v[5] - v[0] - v[1]) / t
children = (v[6] + v[7] - v[2] - v[3]) / t
parts = re.findall(r"(\d+)m([\d.]+)s", sys.argv[10])
ps = sum(int(m) * 60 + float(s) for m, s in parts)
print(f"app own CPU: {own:.2f} s in 60 s = {own / 60 * 100:.2f} % of one core (target <= 1 %)")
print(f"app + engine children: {own + children:.2f} s; ps -axo every second: {ps:.2f} s; "
      f"ratio {((own + children) / ps) if ps else float('inf'):.2f} (target <= 1.5)")
PY
echo "load average: $load0 at the start of the minute, $(cut -d' ' -f1-3 /proc/loadavg) at its end"
echo "engine runs in the 15 s warm-up: $(head -n "$warmup_runs" "$home/runs" | sort | uniq -c | sort -rn | awk '{printf "%s %s, ", $1, $2}')"
echo "engine runs in the minute: $(sed -n "$((warmup_runs + 1)),${minute_runs}p" "$home/runs" | sort | uniq -c | sort -rn | awk '{printf "%s %s, ", $1, $2}')"
echo "resident memory after the first minute: ${rss1} KiB"
if [[ "$minutes" -gt 1 ]]; then
  sleep $(((minutes - 1) * 60))
  rss2="$(rss)"
  echo "resident memory after $minutes minutes: ${rss2} KiB ($(python3 -c "print(f'{($rss2 - $rss1) / $rss1 * 100:+.1f}')") %, target within 10 %)"
fi
grep -c "" "$home/app.log" | xargs echo "log lines:"
