# What the Web Resources benches share: a fixture project ready for a web resources run in a
# private work directory (PolicyCenter, the Debian JDK 17 as its Project SDK, Studio's log of a
# finished build, one project-managed Node 18.17.1 with npm 9.6.7; the gwb is the bench's own),
# and `private`, which runs a command in private mount and PID namespaces with a tmpfs over the
# account's home and a private TMPDIR. Sourced after `jdk` and `account_home` are set; sets `work`,
# `project` and `runtime` and removes the work directory on exit.

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 0700 "$work"
project="$work/project"
runtime="$project/modules/configuration/.gradle/nodejs/node-v18.17.1-linux-x64"
mkdir -p "$project/modules/configuration" "$project/.idea/settings/config/options" \
  "$project/.idea/settings/system/log" "$runtime/bin" "$runtime/include/node" "$runtime/lib/node_modules/npm/bin" \
  "$work/home" "$work/tmp"
chmod 0700 "$work/tmp"
echo "product.name=PolicyCenter" >"$project/modules/configuration/product.properties"
echo '<project><component name="ProjectRootManager" project-jdk-name="jdk17" project-jdk-type="JavaSDK"/></project>' \
  >"$project/.idea/misc.xml"
echo "<application><component name=\"ProjectJdkTable\"><jdk version=\"2\"><name value=\"jdk17\"/><type value=\"JavaSDK\"/><homePath value=\"$jdk\"/></jdk></component></application>" \
  >"$project/.idea/settings/config/options/jdk.table.xml"
printf '2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD PROCESS); errors: 0\n' \
  >"$project/.idea/settings/system/log/idea.log"
printf '#!/bin/sh\necho "node v18.17.1"\n' >"$runtime/bin/node"
chmod 0700 "$runtime/bin/node"
printf '#define NODE_MAJOR_VERSION 18\n#define NODE_MINOR_VERSION 17\n#define NODE_PATCH_VERSION 1\n' \
  >"$runtime/include/node/node_version.h"
echo '{"name": "npm", "version": "9.6.7", "bin": {"npm": "bin/npm-cli.js"}, "engines": {"node": "^14.17.0 || ^16.13.0 || >=18.0.0"}}' \
  >"$runtime/lib/node_modules/npm/package.json"
printf '#!/usr/bin/env node\n' >"$runtime/lib/node_modules/npm/bin/npm-cli.js"
chmod 0700 "$runtime/lib/node_modules/npm/bin/npm-cli.js"
ln -s ../lib/node_modules/npm/bin/npm-cli.js "$runtime/bin/npm"

private() {  # the command in private namespaces with a tmpfs over the account's home
  HOME="$work/home" TMPDIR="$work/tmp" unshare -m --pid --fork --mount-proc sh -c \
    'mount -t tmpfs -o mode=0700 tmpfs "$1" && shift && "$@"' sh "$account_home" "$@"
}
