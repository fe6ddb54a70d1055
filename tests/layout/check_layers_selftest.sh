#!/usr/bin/env bash
# The layer check itself: on a small tree with one broken rule each it names
# the rule and fails; on a tree without any it passes.
set -uo pipefail
check=${1:?check_layers.sh}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0
expect() {
  local want=$1 what=$2 out rc
  out=$(bash "$check" "$tree" 2>/dev/null)
  rc=$?
  if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && ( $rc -eq 0 || $out != *"$what"* ) ]]; then
    echo "expected $want ($what), got exit $rc:"
    echo "$out"
    failed=1
  fi
}
mkdir -p "$tree/src/common" "$tree/src/framework" "$tree/src/alpha" "$tree/src/beta"
echo '#include "common/json.hpp"' >"$tree/src/alpha/a.cpp"
echo '#include "alpha/a.hpp"' >"$tree/src/beta/b.cpp"
expect pass "a tree that keeps every rule"

echo '#include "framework/app_handle.hpp"' >"$tree/src/common/c.cpp"
expect fail "common and fs_guard include no framework header"
rm "$tree/src/common/c.cpp"

echo '#include "beta/b.hpp"' >"$tree/src/alpha/a2.cpp"
expect fail "alpha <-> beta"
exit $failed
