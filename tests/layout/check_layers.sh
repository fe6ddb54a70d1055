#!/usr/bin/env bash
# The include rules that keep the layers pointing one way. Prints every
# offending line and fails when there is one.
set -uo pipefail
# rule runs at the end of each pipeline; in this shell, so that it can set failed.
shopt -s lastpipe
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
# Save the bounded reader and the JSON budget: header only, standard headers
# only (the budget also the JSON value), so the bridge holds and parses what a
# peer sends by the same rule as every other client.
grep -rn '#include "' src/bin/quorvy_mcp_bridge | grep -v '#include "bin/quorvy_mcp_bridge/' |
  grep -v '#include "common/bounded_read.hpp"' | grep -v '#include "common/json_budget.hpp"' |
  rule "the bridge program includes nothing of the application but the bounded reader and the JSON budget"
grep -n '#include "' src/common/bounded_read.hpp | rule "the bounded reader includes only standard headers"
grep -n '#include "' src/common/json_budget.hpp | grep -v '#include "common/json.hpp"' |
  rule "the JSON budget includes only standard headers and the JSON value"
grep -n '#include "' src/common/json.hpp | rule "the JSON value includes only the JSON library"
grep -rn '#include "mcp/\(host/\|mcp\.hpp\)' src/mcp/server | rule "mcp/server includes nothing of the host"
grep -rnE '#include "mcp_(browser|media|agents|terminal)/' src/mcp |
  rule "the MCP server and host include none of the tool modules above them"
grep -rn '#include "agent_code/\(processes\|worktree\|cli\|orchestrate\)/' src/agent_code/files |
  rule "agent_code/files includes neither processes, worktree, cli nor orchestrate"
grep -rn '#include "agent_code/\(worktree\|cli\|orchestrate\)/' src/agent_code/processes |
  rule "agent_code/processes includes neither worktree, cli nor orchestrate"
grep -rn '#include "agent_code/\(cli\|orchestrate\)/' src/agent_code/worktree | rule "agent_code/worktree includes neither cli nor orchestrate"
grep -rn '#include "agent_code/\(worktree\|orchestrate\)/' src/agent_code/cli | rule "agent_code/cli includes neither worktree nor orchestrate"
grep -rn '#include "http_request/' src/http_client | rule "the HTTP client includes nothing of the send command"
# Every pair of top-level modules that include each other: "a b" for each
# module a including "b/..." (b not a), kept where "b a" is there too.
edges=$(for dir in src/*/; do
  m=${dir#src/}; m=${m%/}
  grep -rhoE '#include "[a-z0-9_]+/' "$dir" | sed -E 's/^#include "//; s/\/$//' | sort -u | grep -vx "$m" | sed "s/^/$m /"
done | sort -u)
comm -12 <(echo "$edges") <(awk '{print $2, $1}' <<<"$edges" | sort -u) | awk '$1 < $2 {print $1 " <-> " $2}' |
  rule "no two top-level modules include each other"
exit $failed
