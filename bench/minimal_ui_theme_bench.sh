#!/usr/bin/env bash
# `set-minimal-ui-theme` switching the theme on and off through the engine (the transaction, the
# bound Web Resources plan and its supervised build) against the same fake gwb, which exits at
# once, run directly by /bin/sh as the engine runs it: median wall time of a switch and of the
# direct run, and the median added time per switch (target 200 ms, moonshot 80 ms). The project
# has customer.scss and gwWestPanel.ts, so every switch writes both sources, runs the build and
# finalises. Runs in private mount and PID namespaces with a tmpfs over the account's home and a
# private TMPDIR (the theme lock directory), so nothing of the run stays on this machine.
# Usage: bench/minimal_ui_theme_bench.sh [runs] (the engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${VELMORA_BUILD_DIR:-$root/build}/src/main/Velmora"
runs="${1:-20}"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
jdk=$(readlink -f /usr/lib/jvm/java-17-openjdk-amd64)
account_home=$(getent passwd "$(id -u)" | cut -d: -f6)

source "$root/bench/web_resources_fixture.sh"
printf '#!/bin/sh\nexit 0\n' >"$project/gwb"
chmod 0700 "$project/gwb"
styles="$project/modules/configuration/webresources/sass/customer"
panels="$project/modules/configuration/webresources/ts/comp"
mkdir -p "$styles" "$panels"
printf '.mine { color: red; }\n' >"$styles/customer.scss"
cat >"$panels/gwWestPanel.ts" <<'TS'
import {GwDomNode} from "../types/gwTypes";

/**
 * Zedorizid's TypeScript APIs are an early-stage feature and are subject to change in a future release.
 */
export class GwWestPanel extends GwDraggableSystem {
  setWestPanelSizingOnEvent (): void {
    this.setWestPanelSizing(gwMouse.position.x - this.offsetFromDragBar);
    gwResizer.check();
  }

  setWestPanelSizing (pixelWidth: string | number | null, recalculateCenterPanel: boolean = true): void {
    const wp = this.getWestPanelEl();
    const isMin = pixelWidth === 0;
    gwUtil.conditionalAddRemoveClass(isMin, ".gw-MenuActionsWidget", ".gw-makeWestPanel--min");
    if (recalculateCenterPanel) {
      gwResizer.check();
    }
  }

  getWestPanelEl (): GwDomNode {
    return document.getElementById("gw-west-panel");
  }

  private resetDragBar (): void {
    this.dragBar.style.right = null as any;
    this.dragBar.style.top = null as any;
  }

  drag (el: GwDomNode): void {
    this.moveDragBarToMouse();
  }
}
TS
chmod 0600 "$styles/customer.scss" "$panels/gwWestPanel.ts"
original=$(sha256sum "$styles/customer.scss" "$panels/gwWestPanel.ts")

switch() {
  private "$engine" set-minimal-ui-theme --project-root "$project" --enabled "$1" >"$work/report.json"
  grep -q '"web_resources_ran":true' "$work/report.json" || { cat "$work/report.json" >&2; exit 1; }
}
direct_run() {
  private env -i PATH=/usr/bin:/bin HOME="$work/home" JAVA_HOME="$jdk" \
    /bin/sh -c 'cd "$1" && /bin/sh -c ". ./gwb" ./. webResources -Dgw.webapp.dir=idea/webapp -Pprod=true' sh "$project" \
    >/dev/null
}

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
switch on && switch off && direct_run
for ((i = 0; i < runs; i++)); do
  for state in on off; do
    start=$(now_us); switch "$state"; echo $(($(now_us) - start)) >>"$work/engine"
    start=$(now_us); direct_run; echo $(($(now_us) - start)) >>"$work/direct"
  done
done
[[ "$(sha256sum "$styles/customer.scss" "$panels/gwWestPanel.ts")" == "$original" ]] || { echo "sources changed" >&2; exit 1; }
paste "$work/engine" "$work/direct" | awk '{print $1 - $2}' >"$work/added"
printf "switches %d  engine median %d µs  direct median %d µs  added %d µs per switch (target 200000, moonshot 80000)\n" \
  "$((2 * runs))" "$(median <"$work/engine")" "$(median <"$work/direct")" "$(median <"$work/added")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
