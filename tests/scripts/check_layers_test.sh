#!/usr/bin/env bash
# scripts/check-layers passes on this repository and refuses, in small trees of its own, an
# include that points up a layer, an include within one layer and a module missing from the list.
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

# A tree whose CONTRIBUTING.md lists the given layers (one argument per line, lowest first) and
# has a directory with one header under src for every listed module.
make_tree() {
  local dir="$work/$1"
  shift
  mkdir -p "$dir/src"
  {
    echo "## Module layers"
    echo "<!-- module-layers:begin -->"
    echo '```'
    printf '%s\n' "$@"
    echo '```'
    echo "<!-- module-layers:end -->"
  } >"$dir/CONTRIBUTING.md"
  local module
  for module in $*; do # "low side" is one layer of two modules
    mkdir -p "$dir/src/$module"
    echo '#pragma once' >"$dir/src/$module/$module.hpp"
  done
  echo "$dir"
}

# Runs the check on a tree; it must fail with status 1 and print the expected line.
expect_refusal() {
  local dir="$1" expected="$2" output status=0
  output="$("$check" "$dir")" || status=$?
  [ "$status" -eq 1 ] || fail "status $status, not 1, for: $expected"
  grep -qxF -- "$expected" <<<"$output" || fail "expected \"$expected\", got: $output"
}

tree="$(make_tree clean low high)"
printf '#include "high/high.hpp"\n#include "low/low.hpp"\n' >"$tree/src/high/use.cpp"
"$check" "$tree" || fail "a downward include was refused"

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

echo "check-layers: all cases behave"
