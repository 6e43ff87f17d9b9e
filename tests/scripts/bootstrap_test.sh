#!/usr/bin/env bash
# scripts/bootstrap installs what is missing and prints nothing on standard output, so that
# `scripts/run scan-processes | jq .` parses on a machine that still lacks packages; apt-get's own
# output goes to standard error. The package tools are small stand-ins on PATH that print on
# standard output as the real ones do.
# Usage: bootstrap_test.sh REPOSITORY_ROOT
set -euo pipefail

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$1/scripts/bootstrap" "$work/tree/scripts/bootstrap"
printf '# comment\n[engine]\ninstalled-package\nmissing-package # with a note\n\n[suite]\nsuite-package\n' \
  >"$work/tree/scripts/debian-packages.txt"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
# Only "installed-package" is installed.
[ "${3:-}" = installed-package ] || exit 1
printf 'install ok installed'
STUB
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >>"$work/apt.log"
echo "Selecting previously unselected package \$*."
echo "Setting up \$*."
STUB
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
chmod +x "$work/bin/"*

PATH="$work/bin:$PATH" "$work/tree/scripts/bootstrap" engine >"$work/out" 2>"$work/err" ||
  fail "bootstrap failed: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "bootstrap printed on standard output: $(cat "$work/out")"
grep -q 'Setting up' "$work/err" || fail "apt-get's output did not reach standard error: $(cat "$work/err")"
grep -q 'install -y -qq --no-install-recommends missing-package$' "$work/apt.log" ||
  fail "only the missing package is installed: $(cat "$work/apt.log")"
grep -q 'installed-package' "$work/apt.log" && fail "an installed package was installed again"
grep -q 'suite-package' "$work/apt.log" && fail "a package of a group not named was installed"

# No group named: every group's missing packages.
rm -f "$work/apt.log"
PATH="$work/bin:$PATH" "$work/tree/scripts/bootstrap" >"$work/out" 2>"$work/err" || fail "bootstrap failed: $(cat "$work/err")"
grep -q 'install -y -qq --no-install-recommends missing-package suite-package$' "$work/apt.log" ||
  fail "every group's missing packages are installed: $(cat "$work/apt.log")"

# A group the list lacks is refused before anything is installed.
rm -f "$work/apt.log"
if PATH="$work/bin:$PATH" "$work/tree/scripts/bootstrap" engine tools >"$work/out" 2>"$work/err"; then
  fail "an unknown group was accepted"
fi
grep -q 'no group \[tools\]' "$work/err" || fail "the refusal names the group: $(cat "$work/err")"
[ ! -e "$work/apt.log" ] || fail "an unknown group still installed: $(cat "$work/apt.log")"

# Nothing missing: nothing runs and nothing is printed.
printf '[engine]\ninstalled-package\n' >"$work/tree/scripts/debian-packages.txt"
rm -f "$work/apt.log"
PATH="$work/bin:$PATH" "$work/tree/scripts/bootstrap" >"$work/out" 2>&1 || fail "bootstrap failed with nothing missing"
[ ! -s "$work/out" ] && [ ! -e "$work/apt.log" ] || fail "bootstrap acted with nothing missing"
echo "bootstrap: ok"
