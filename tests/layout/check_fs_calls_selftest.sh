#!/usr/bin/env bash
# The filesystem call check itself: a new call on a name fails it and names
# the entry to add; with that entry it passes; an entry that covers nothing,
# and a call inside the guard or in a comment, are told apart.
set -uo pipefail
check=${1:?check_fs_calls.py}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
allow="$tree/fs_calls.allow"
failed=0
expect() {
  local want=$1 what=$2 out rc
  out=$(python3 "$check" "$tree" "$allow" 2>&1)
  rc=$?
  if [[ $want == pass && ( $rc -ne 0 || $out != *"$what"* ) ]] || [[ $want == fail && ( $rc -eq 0 || $out != *"$what"* ) ]]; then
    echo "expected $want ($what), got exit $rc:"
    echo "$out"
    failed=1
  fi
}
mkdir -p "$tree/src/alpha" "$tree/src/fs_guard"
cat >"$tree/src/alpha/a.cpp" <<'CPP'
// std::ifstream in(p) in a comment is no call
const char* text = "fs::remove_all(x)";
auto file = fs_guard::ReadFile::open(p, roots);
for (auto it = fs::directory_iterator(); it != fs::directory_iterator(); ++it) {}
CPP
echo 'int fd = ::open(p.c_str(), O_RDONLY);' >"$tree/src/fs_guard/g.cpp"
: >"$allow"
expect pass ""

echo '    std::ifstream in(path, std::ios::binary);' >>"$tree/src/alpha/a.cpp"
expect fail "src/alpha/a.cpp | ifstream | std::ifstream in(path, std::ios::binary) | <why the name is safe>"

echo 'src/alpha/a.cpp | ifstream | std::ifstream in(path | a file of the test, by design' >"$allow"
expect pass ""

echo '    fs::remove_all(dest, ec);' >>"$tree/src/alpha/a.cpp"
expect fail "src/alpha/a.cpp:6: remove_all on a name"
echo 'src/alpha/a.cpp | remove_all | fs::remove_all(dest | fault: removed by name' >>"$allow"
expect pass "known fault: src/alpha/a.cpp | remove_all"

echo 'src/alpha/a.cpp | rename | fs::rename(old | gone' >>"$allow"
expect fail "covers no call any more, remove it: src/alpha/a.cpp | rename"
exit $failed
