#!/bin/sh
# The project's gwb wrapper as the Open IDE tests need it (started as `gwb --no-daemon studio`). It
# records its arguments, its working directory, the Java and IDE variables and the Studio Gradle
# bridge's reserved variables (those set, sorted) to $FAKE_GWB_RECORD, then acts by $FAKE_GWB_MODE:
#   exit0    ends at once with status 0;
#   exit3    writes to standard error and ends with status 3;
#   detach   starts a child that keeps the wrapper's standard output and writes to it every 200 ms
#            (SIGPIPE at its default), writes the child's pid to $FAKE_GWB_CHILD_PID, ends with 0;
#   slow     sleeps $FAKE_GWB_SLEEP seconds, then ends with 0;
#   rewrite  rewrites log-categories.xml and other.xml of the project's Studio configuration with
#            the former verbose defaults for about a second, as a Studio generation does, then 0.
#   rewrite-busy  the same 400 times without a pause, so writes land inside the engine's passes.
#   drop-cycle-buffer  after 0.6 s drops the `idea.cycle.buffer.size` line from the project's
#            idea.properties, as a Studio generation does, then ends with 0 after another 0.6 s.
record=${FAKE_GWB_RECORD:-/dev/null}
{
  for argument in "$0" "$@"; do printf 'arg=%s\n' "$argument"; done
  printf 'cwd=%s\n' "$(pwd -P)"
  for name in IDEA_HOME JAVA_HOME PROJECT_JAVA_HOME JAVA17_HOME JAVA17_AMD64_HOME; do
    eval "value=\${$name-<unset>}"
    printf '%s=%s\n' "$name" "$value"
  done
  env | grep '^VELMORA_STUDIO_GRADLE_BRIDGE_' | LC_ALL=C sort
} >"$record"
options=.idea/settings/config/options
case "${FAKE_GWB_MODE:-exit0}" in
  exit0) exit 0 ;;
  exit3) echo "studio task failed: cannot generate the project" >&2; exit 3 ;;
  detach)
    (trap - PIPE; while :; do echo "studio running"; sleep 0.2; done) &
    echo $! >"$FAKE_GWB_CHILD_PID"
    exit 0 ;;
  slow) sleep "${FAKE_GWB_SLEEP:-2}"; exit 0 ;;
  drop-cycle-buffer)
    sleep 0.6
    grep -v '^idea.cycle.buffer.size' .idea/settings/idea.properties >.idea/settings/idea.properties.gen
    mv .idea/settings/idea.properties.gen .idea/settings/idea.properties
    sleep 0.6
    exit 0 ;;
  rewrite | rewrite-busy)
    mkdir -p "$options"
    count=10 pause=0.1
    [ "$FAKE_GWB_MODE" = rewrite-busy ] && count=400 pause=0
    i=0
    while [ $i -lt $count ]; do
      printf '%s\n' '<application>' \
        '  <component name="Logs.Categories"><![CDATA[{"categories":[{"category":"com.intellij.compiler.server.BuildManager","level":"DEBUG"},{"category":"com.example.Mine","level":"TRACE"}]}]]></component>' \
        '</application>' >"$options/log-categories.xml"
      printf '%s\n' '<application>' \
        '  <component name="PropertyService"><![CDATA[{"keyToString":{"log.debug.categories":"com.intellij.compiler.impl.CompileDriver"}}]]></component>' \
        '</application>' >"$options/other.xml"
      sleep "$pause"
      i=$((i + 1))
    done
    exit 0 ;;
esac
exit 64
