#!/usr/bin/env bash
# scripts/check-layers passes on this repository and refuses, in small trees of its own, an
# include that points up a layer, an include within one layer and a module missing from the list,
# both among the engine's modules and among the desktop app's folders; and, for the engine, an
# include its module's uses line does not name, a name no file includes and a missing uses line.
# Usage: check_layers_test.sh REPOSITORY_ROOT
set -euo pipefail

repo="$1"
check="$repo/scripts/check-layers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$check" "$repo" || fail "the repository breaks its own layer order"

# The uses lines of a tree's CONTRIBUTING.md (one argument per line), after its layer list.
uses_block() {
  echo "<!-- module-uses:begin -->"
  echo '```'
  printf '%s\n' "$@"
  echo '```'
  echo "<!-- module-uses:end -->"
}

# A tree whose CONTRIBUTING.md lists the given layers (one argument per line, lowest first), with
# a uses line naming nothing for every listed module, and has a directory with one header under
# src for every listed module.
make_tree() {
  local dir="$work/$1"
  shift
  mkdir -p "$dir/src"
  local module uses=()
  for module in $*; do # "low side" is one layer of two modules
    mkdir -p "$dir/src/$module"
    echo '#pragma once' >"$dir/src/$module/$module.hpp"
    uses+=("$module:")
  done
  {
    echo "## Module layers"
    echo "<!-- module-layers:begin -->"
    echo '```'
    printf '%s\n' "$@"
    echo '```'
    echo "<!-- module-layers:end -->"
    uses_block "${uses[@]}"
  } >"$dir/CONTRIBUTING.md"
  echo "$dir"
}

# Replaces a tree's uses lines.
set_uses() {
  local dir="$1"
  shift
  sed -i '/<!-- module-uses:begin -->/,/<!-- module-uses:end -->/d' "$dir/CONTRIBUTING.md"
  uses_block "$@" >>"$dir/CONTRIBUTING.md"
}

# Runs the check on a tree; it must fail with status 1 and print the expected line.
expect_refusal() {
  local dir="$1" expected="$2" output status=0
  output="$("$check" "$dir")" || status=$?
  [ "$status" -eq 1 ] || fail "status $status, not 1, for: $expected"
  grep -qxF -- "$expected" <<<"$output" || fail "expected \"$expected\", got: $output"
}

# A uses line may go on over lines that start with blanks.
tree="$(make_tree clean low mid high)"
set_uses "$tree" "low:" "mid:" "high: low" "  mid"
printf '#include "high/high.hpp"\n#include "low/low.hpp"\n#include "mid/mid.hpp"\n' >"$tree/src/high/use.cpp"
"$check" "$tree" || fail "a downward include its uses line names was refused"

tree="$(make_tree unnamed low mid high)"
set_uses "$tree" "low:" "mid:" "high: mid"
printf '#include "mid/mid.hpp"\n#include "low/low.hpp"\n' >"$tree/src/high/use.cpp"
expect_refusal "$tree" "src/high/use.cpp:2: module high includes module low, which its uses line does not name"

tree="$(make_tree stale low high)"
set_uses "$tree" "low:" "high: low"
expect_refusal "$tree" "CONTRIBUTING.md: module high's uses line names module low, which none of its files include"

tree="$(make_tree without_uses_line low high)"
set_uses "$tree" "low:"
expect_refusal "$tree" \
  'src/high: module high has no uses line; add one under "## Module layers" in CONTRIBUTING.md'

tree="$(make_tree without_uses low high)"
sed -i '/<!-- module-uses:begin -->/,/<!-- module-uses:end -->/d' "$tree/CONTRIBUTING.md"
status=0
"$check" "$tree" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "status $status, not 2, for an engine without uses lines"

tree="$(make_tree upward low high)"
printf '#pragma once\n#include "high/high.hpp"\n' >"$tree/src/low/use.hpp"
expect_refusal "$tree" "src/low/use.hpp:2: module low includes module high (layer 2 above layer 1)"

tree="$(make_tree same_layer "low side" high)"
printf '#include "low/low.hpp"\n' >"$tree/src/side/use.cpp"
expect_refusal "$tree" \
  "src/side/use.cpp:1: module side includes module low of its own layer (layer 1); modules of one layer must not include each other"

tree="$(make_tree unlisted low high)"
mkdir "$tree/src/extra"
expect_refusal "$tree" \
  'src/extra: module extra is not in the layer list; add it to the list under "## Module layers" in CONTRIBUTING.md'

# A tree with one engine module and the app's folders: platform, core/low, core/high and app, one
# layer each, lowest first, each with one header.
make_app_tree() {
  local dir
  dir="$(make_tree "$1" engine)"
  {
    echo "<!-- app-layers:begin -->"
    echo '```'
    printf '%s\n' platform core/low core/high app
    echo '```'
    echo "<!-- app-layers:end -->"
  } >>"$dir/CONTRIBUTING.md"
  mkdir -p "$dir/shells/macos/platform" "$dir/shells/macos/core/low" "$dir/shells/macos/core/high" \
    "$dir/shells/macos/app"
  echo '#pragma once' >"$dir/shells/macos/platform/bundle.hpp"
  echo '#pragma once' >"$dir/shells/macos/core/low/low.hpp"
  echo '#pragma once' >"$dir/shells/macos/core/high/high.hpp"
  echo '#pragma once' >"$dir/shells/macos/app/view.hpp"
  echo "$dir"
}

# Downward includes in every spelling the compiler accepts, an engine module, and "platform/..."
# that names the engine's platform (no such file in the app's) all pass.
tree="$(make_app_tree app_clean)"
printf '#include "high/high.hpp"\n#include "core/low/low.hpp"\n#include "platform/bundle.hpp"\n#include "view.hpp"\n' \
  >"$tree/shells/macos/app/view.cpp"
printf '#include "low/low.hpp"\n#include "engine/engine.hpp"\n#include "platform/spawn.hpp"\n' \
  >"$tree/shells/macos/core/high/use.cpp"
"$check" "$tree" || fail "a downward include in the app was refused"

tree="$(make_app_tree app_upward)"
printf '#pragma once\n#include "app/view.hpp"\n' >"$tree/shells/macos/core/high/use.hpp"
expect_refusal "$tree" \
  "shells/macos/core/high/use.hpp:2: folder core/high includes folder app (layer 4 above layer 3)"

tree="$(make_app_tree app_core_upward)"
printf '#include "core/high/high.hpp"\n#include "high/high.hpp"\n' >"$tree/shells/macos/core/low/use.cpp"
expect_refusal "$tree" "shells/macos/core/low/use.cpp:1: folder core/low includes folder core/high (layer 3 above layer 2)"
expect_refusal "$tree" "shells/macos/core/low/use.cpp:2: folder core/low includes folder core/high (layer 3 above layer 2)"

tree="$(make_app_tree app_platform_upward)"
printf '#include "core/low/low.hpp"\n' >"$tree/shells/macos/platform/use.cpp"
expect_refusal "$tree" "shells/macos/platform/use.cpp:1: folder platform includes folder core/low (layer 2 above layer 1)"

tree="$(make_app_tree app_unlisted)"
mkdir "$tree/shells/macos/core/extra"
expect_refusal "$tree" \
  'shells/macos/core/extra: folder core/extra is not in the app'"'"'s layer list; add it to the list under "## Module layers" in CONTRIBUTING.md'

tree="$(make_app_tree app_unlisted_engine)"
mkdir "$tree/src/extra"
printf '#pragma once\n#include "app/view.hpp"\n' >"$tree/shells/macos/core/low/use.hpp"
# Both trees are checked, whichever fails first.
expect_refusal "$tree" \
  'src/extra: module extra is not in the layer list; add it to the list under "## Module layers" in CONTRIBUTING.md'
expect_refusal "$tree" "shells/macos/core/low/use.hpp:2: folder core/low includes folder app (layer 4 above layer 2)"

tree="$(make_tree app_without_list engine)"
mkdir -p "$tree/shells/macos/core/low"
status=0
"$check" "$tree" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "status $status, not 2, for an app without a layer list"

echo "check-layers: all cases behave"
