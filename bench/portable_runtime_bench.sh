#!/usr/bin/env bash
# The portable runtime install against the same work done by hand, paired and interleaved, the
# one-minute load average beside each figure:
#   ours  `install-portable-toolchain` of a JDK-sized tar.gz (Debian's JDK 17 tree, links followed)
#         from the loopback HTTPS fake: download into memory, SHA-512, guarded unpacking, rename
#   peer  `curl -o`, `sha512sum`, `tar xzf` of the same archive from the same fake
# Reported: p50 of each wall time and their ratio (target <= 1.2x), and our peak RSS against the
# archive size plus 64 MiB. Everything runs in private mount and network namespaces (root): the
# loopback is up, /etc/hosts names the allowlisted hosts 127.0.0.1 and the CA bundle carries a CA
# made for the run, both bind-mounted, so nothing outside changes.
# Usage: bench/portable_runtime_bench.sh [runs] (default 7; binaries from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
server="$build/test-helpers/fake_https_server"
jdk="${BENCH_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}"

if [[ "${1:-}" != --inside ]]; then
  for binary in "$engine" "$server"; do
    [[ -x "$binary" ]] || { echo "missing $binary (scripts/build --target Velmora fake_https_server)" >&2; exit 1; }
  done
  unshare -m -n sh -c 'ip link set lo up && "$0" --inside "$@"' "$0" "$@"
  exit $?
fi
shift
runs="${1:-7}"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
load1() { cut -d' ' -f1 /proc/loadavg; }
now_ms() { local t=$EPOCHREALTIME; echo $((10#${t/./} / 1000)); }
p50() { sort -n "$work/$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
mean() { awk '{s+=$1} END {printf "%.2f", s/NR}' "$work/$1"; }

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=github.com 2>/dev/null
printf 'subjectAltName=DNS:github.com\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
  -extfile ext.cnf 2>/dev/null
printf '127.0.0.1 localhost github.com\n' >hosts
cat /etc/ssl/certs/ca-certificates.crt ca.pem >bundle.pem
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/bundle.pem" /etc/ssl/certs/ca-certificates.crt

tar -czhf jdk.tar.gz --hard-dereference --exclude="*/lib/src.zip" -C "$(dirname "$jdk")" "$(basename "$jdk")"
size=$(stat -c %s jdk.tar.gz)
sha=$(sha512sum jdk.tar.gz | cut -d' ' -f1)
printf '/jdk.tar.gz 200 body=%s\n' "$work/jdk.tar.gz" >routes
: >record
"$server" server.pem server.key routes record 443 >/dev/null &
server_pid=$!
for _ in $(seq 100); do
  if curl -s -o /dev/null https://github.com/none; then break; fi
  sleep 0.05
done
printf '[{"id":"bench-jdk","name":"Bench JDK","url":"https://github.com/jdk.tar.gz","sha512":"%s"}]' "$sha" >allowlist.json
mkdir home

ours() {
  rm -rf home/Library
  HOME="$work/home" /usr/bin/time -f '%M' -o rss.last "$engine" install-portable-toolchain --artifact-id bench-jdk \
    --allowlist allowlist.json >/dev/null
  cat rss.last >>rss
}
peer() {
  rm -rf peer && mkdir peer
  curl -sf -o peer/jdk.tar.gz https://github.com/jdk.tar.gz
  echo "$sha  peer/jdk.tar.gz" | sha512sum -c --quiet -
  tar xzf peer/jdk.tar.gz -C peer
}
for i in $(seq "$runs"); do
  order="ours peer"
  if ((i % 2 == 0)); then order="peer ours"; fi
  for side in $order; do
    start=$(now_ms)
    $side
    echo $(($(now_ms) - start)) >>"$side.ms"
    load1 >>"$side.load"
  done
done
ours_p50=$(p50 ours.ms)
peer_p50=$(p50 peer.ms)
rss_kib=$(sort -n rss | tail -1)
echo "archive: $size bytes (${jdk}, links followed), $runs runs each, interleaved"
echo "ours  install-portable-toolchain  p50 ${ours_p50} ms  load $(mean ours.load)"
echo "peer  curl + sha512sum + tar xzf  p50 ${peer_p50} ms  load $(mean peer.load)"
awk -v a="$ours_p50" -v b="$peer_p50" 'BEGIN {printf "ratio %.2fx (target <= 1.2x, moonshot <= 1.0x)\n", a/b}'
awk -v r="$rss_kib" -v s="$size" 'BEGIN {printf "peak RSS %.1f MiB; archive + 64 MiB = %.1f MiB\n", r/1024, s/1048576+64}'
