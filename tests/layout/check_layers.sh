#!/usr/bin/env bash
# The include rules that keep the layers pointing one way. Prints every
# offending line and fails when there is one.
set -uo pipefail
cd "${1:?source root}"
failed=0
rule() {
  local what=$1 hits
  hits=$(cat)
  if [[ -n $hits ]]; then
    echo "layer rule broken: $what"
    echo "$hits"
    failed=1
  fi
}
grep -rn '#include "lib/' src | grep -v '^src/lib/\|^src/main.cpp' | rule "only the shell and main.cpp include lib/"
grep -rn '#include "sync/\(records\|engine\|moves\)/' src/sync/db | rule "sync/db includes no higher sync layer"
grep -rn '#include "sync/\(engine\|moves\)/' src/sync/records | rule "sync/records includes neither engine nor moves"
grep -rn '#include "sync/moves/' src/sync/engine | rule "sync/engine includes no moves"
grep -rn '#include "team_drive/\(state\|plan\|remote\)/' src/team_drive/core | rule "team_drive/core includes neither state, plan nor remote"
grep -rn '#include "team_drive/\(plan\|remote\)/' src/team_drive/state | rule "team_drive/state includes neither plan nor remote"
grep -rn '#include "team_drive/\(remote\|exec\|run\)/' src/team_drive/plan | rule "team_drive/plan includes neither remote, exec nor run"
grep -rn '#include "team_drive/\(exec\|run\)/' src/team_drive/remote | rule "team_drive/remote includes neither exec nor run"
grep -rn '#include "team_drive/run/' src/team_drive/exec | rule "team_drive/exec includes no run"
grep -rn '#include "framework/' src/common src/fs_guard | rule "common and fs_guard include no framework header"
grep -rn '#include "' src/bin/quorvy_mcp_bridge | grep -v '#include "bin/quorvy_mcp_bridge/' |
  rule "the bridge program includes nothing of the application"
exit $failed
