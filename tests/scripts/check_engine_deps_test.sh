#!/usr/bin/env bash
# scripts/check-engine-deps passes a program that needs only expected libraries and refuses one
# that needs another (libm), an engine that is missing and a file that is no dynamic executable.
# Usage: check_engine_deps_test.sh REPOSITORY_ROOT
set -euo pipefail

check="$1/scripts/check-engine-deps"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

printf 'int main(void) { return 0; }\n' >"$work/plain.c"
cc -o "$work/plain" "$work/plain.c"
cc -o "$work/with_libm" "$work/plain.c" -Wl,--no-as-needed -lm
printf 'not an executable\n' >"$work/text"

"$check" "$work/plain" || fail "a program needing only libc was refused"

status=0
"$check" "$work/with_libm" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "a program needing libm gave status $status, not 1"
grep -q 'libm.so.6' "$work/err" || fail "the refusal does not name libm.so.6: $(cat "$work/err")"

for unreadable in "$work/missing" "$work/text"; do
  status=0
  "$check" "$unreadable" 2>/dev/null || status=$?
  [ "$status" = 2 ] || fail "$unreadable gave status $status, not 2"
done
echo "check-engine-deps: ok"
