#!/bin/sh
# A project's gwb wrapper as the build tests need it. It logs every call to <root>/fake-gwb.log
# (one "arg: " line per argument, then JAVA_HOME, GRADLE_OPTS, the JVM-option variables, one "fd: "
# line per open descriptor and the modes of an --init-script file and its directory, then "end"),
# copies that init script to <root>/fake-gwb-init-script.gradle, and reads its knobs from
# <root>/fake-gwb.conf, a shell file that may set:
#   GCLASSES      names of files a compile writes under modules/configuration/plugins/Gosu/gclasses
#   EXIT_STATUS   the status of a compile or clean (0)
#   OUT_TEXT, ERR_TEXT   printed on standard output and standard error
#   OOM_BELOW_MB  a compile whose compiler heap is below this many MiB fails with OOM_KIND
#   OOM_KIND      "heap" (Java heap space, the default), "metaspace" or "gc"
#   SLEEP         seconds to sleep before finishing; TRAP=ignore ignores INT and TERM meanwhile
#   BACKGROUND    seconds a background child keeps sleeping after the wrapper ended
#   CLOCK         when set, "clock-start: " and "clock-end: " lines with the wall clock in
#                 nanoseconds when the wrapper starts and exits (for the build benchmark)
#   JVM_CLASSES, JVM_NEED_MB   a compile runs the class Allocate from JVM_CLASSES on $JAVA_HOME's java
#                 with the bound compiler heap as -Xmx; it holds JVM_NEED_MB MiB of arrays
root=$(pwd)
conf="$root/fake-gwb.conf"
[ -f "$conf" ] && . "$conf"
log="$root/fake-gwb.log"
if [ -n "${CLOCK:-}" ]; then
  echo "clock-start: $(date +%s%N)" >>"$log"
  trap 'echo "clock-end: $(date +%s%N)" >>"$log"' EXIT
fi
{
  echo "call"
  echo "pid: $$"
  echo "ppid: $PPID"
  for arg in "$@"; do echo "arg: $arg"; done
  echo "JAVA_HOME=${JAVA_HOME-<unset>}"
  echo "GRADLE_OPTS=${GRADLE_OPTS-<unset>}"
  echo "JAVA_OPTS=${JAVA_OPTS-<unset>}"
  echo "_JAVA_OPTIONS=${_JAVA_OPTIONS-<unset>}"
  echo "JDK_JAVA_OPTIONS=${JDK_JAVA_OPTIONS-<unset>}"
  echo "JAVA_TOOL_OPTIONS=${JAVA_TOOL_OPTIONS-<unset>}"
  for fd in /proc/$$/fd/*; do echo "fd: $(readlink "$fd")"; done
  # An init script lives only for the call: its modes are logged and a copy kept beside the log.
  previous=""
  for arg in "$@"; do
    if [ "$previous" = "--init-script" ]; then
      echo "init-script-mode: $(stat -c %a "$arg")"
      echo "init-script-directory-mode: $(stat -c %a "$(dirname "$arg")")"
      cp "$arg" "$root/fake-gwb-init-script.gradle"
    fi
    previous=$arg
  done
  echo "end"
} >>"$log"

if [ "${TRAP:-}" = ignore ]; then trap '' INT TERM; fi
if [ -n "${BACKGROUND:-}" ]; then
  sleep "$BACKGROUND" &
  echo "background: $!" >>"$log"
fi
if [ -n "${SLEEP:-}" ]; then
  echo "sleeping" >>"$log"
  sleep "$SLEEP" &
  wait $! 2>/dev/null || wait $! 2>/dev/null
fi

[ -n "${OUT_TEXT:-}" ] && printf '%s\n' "$OUT_TEXT"
[ -n "${ERR_TEXT:-}" ] && printf '%s\n' "$ERR_TEXT" >&2

case " $* " in
  *" modules:configuration:runSuite "*)
    for arg in "$@"; do
      case "$arg" in -Dsuite=*) echo "fake suite ${arg#-Dsuite=} passed" ;; esac
    done
    exit "${EXIT_STATUS:-0}"
    ;;
  *" clean "*)
    echo "fake gwb clean"
    exit "${EXIT_STATUS:-0}"
    ;;
esac

heap_mb=""
for arg in "$@"; do
  case "$arg" in
    -PcustDistGosuCompileMaxHeapSize=*[mM]) v=${arg#*=}; heap_mb=${v%?} ;;
    -PcustDistGosuCompileMaxHeapSize=*[gG]) v=${arg#*=}; heap_mb=$(( ${v%?} * 1024 )) ;;
  esac
done
echo "compiler heap: ${heap_mb:-none}" >>"$log"
if [ -n "${OOM_BELOW_MB:-}" ] && [ -n "$heap_mb" ] && [ "$heap_mb" -lt "$OOM_BELOW_MB" ]; then
  case "${OOM_KIND:-heap}" in
    metaspace) echo "java.lang.OutOfMemoryError: Metaspace" >&2 ;;
    gc) echo "java.lang.OutOfMemoryError: GC overhead limit exceeded" >&2 ;;
    *) echo "java.lang.OutOfMemoryError: Java heap space" >&2 ;;
  esac
  echo "FAILURE: Build failed with an exception." >&2
  exit 1
fi

if [ -n "${JVM_CLASSES:-}" ]; then
  "$JAVA_HOME/bin/java" "-Xmx${heap_mb}m" -cp "$JVM_CLASSES" Allocate "$JVM_NEED_MB" || exit 1
fi

gclasses="$root/modules/configuration/plugins/Gosu/gclasses"
mkdir -p "$gclasses"
for name in ${GCLASSES:-}; do
  mkdir -p "$(dirname "$gclasses/$name")"
  printf 'compiled %s\n' "$name" >"$gclasses/$name"
done
echo "fake gwb compiled"
exit "${EXIT_STATUS:-0}"
