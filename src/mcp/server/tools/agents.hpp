/*
 * Declares, as constant data, how a client finds a coding agent, hands it work, follows or stops
 * that work, and shows a file in the chat. The entries refer to each other by name in their texts:
 * agents_available yields the agent id for delegate_task, whose task_id then goes to task_result
 * or task_cancel. Renaming a tool or an argument therefore means changing the other entries' texts
 * as well. All entries share the Agents surface and differ in the access they need. The small
 * arrays of argument names are attached to the entries whose arguments they name.
 */
#pragma once
// Entries of the tool table: the agent delegation tools. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// The stored-root arguments of its tools.
inline constexpr std::string_view DELEGATE_TASK_ROOTS[] = {"folder"};

// The local-path arguments of its tools.
inline constexpr std::string_view CHAT_ATTACH_FILE_PATHS[] = {"path"};

// Access follows the grant named in each description: delegate_task and task_cancel need write,
// the other three read. The names in root_ids and local_paths match properties of the same entry's
// schema, here folder and path, and must change with them. Defaults stand only in prose, as the
// schemas use no default keyword: a delegate_task call with just task and agent is valid and means
// async. The limit of 50 seconds appears in both the descriptions and the schemas, so a new limit
// has to be entered in each; wait_s of 51 already fails the schema.
inline constexpr ToolDef AGENTS[] = {
    {
        .output_schema = std::nullopt,
        .name = "agents_available",
        .title = R"~(Coding agents on this PC)~",
        .description = R"~(List the coding agents on this computer that can take a delegated task: `agent` id, `label` and whether it is `installed`, with the number of delegated tasks `running` and the most at once (`max_running`). Call it before delegate_task. Needs the Agents read grant.)~",
        .input_schema = R"~({"type":"object","additionalProperties":false,"properties":{}})~",
        .surface = Surface::Agents,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "delegate_task",
        .title = R"~(Hand a task to another coding agent)~",
        .description = R"~(Hand one smaller, self-contained piece of work to another coding agent on this computer as your sub-agent. Write `task` as a complete brief: the sub-agent sees nothing of your chat except what `context` carries. Never switch agent or model unasked. `permission` cannot exceed your own mode; `worktree` gives the child its own git branch; `folder` names the project (code root). With `mode` async (the default) you get a task_id at once: collect the answer with task_result. With sync it waits up to `wait_s` seconds (at most 50). A delegated agent cannot delegate further. Refusals: `children_cannot_delegate`, `unknown_agent`, `bad_model`, `folder_required`, `too_many_children`, `worktree_unavailable`, `delegate_failed`, `unknown_task`, `invalid_arguments`. Needs the Agents write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["task","agent"],
  "properties":{
    "task":{"type":"string","maxLength":20000,"description":"The complete brief."},
    "agent":{"type":"string","maxLength":40,"description":"Agent id from agents_available."},
    "model":{"type":"string","maxLength":80,"description":"Model id; default: the agent's own."},
    "title":{"type":"string","maxLength":80,"description":"Short title shown to the user."},
    "folder":{"type":"string","maxLength":500,"description":"Project folder: code root id, name or path."},
    "worktree":{"type":"boolean","description":"Run in a git worktree of its own."},
    "permission":{
      "type":"string",
      "enum":["plan","manual","edits","auto"],
      "description":"The child's permission mode, never above yours."
    },
    "mode":{"type":"string","enum":["async","sync"],"description":"Return at once (async) or wait (sync)."},
    "wait_s":{
      "type":"integer",
      "minimum":0,
      "maximum":50,
      "description":"Seconds to wait with mode sync (default 50)."
    },
    "context":{"type":"string","maxLength":20000,"description":"What the child should know of your chat."},
    "context_budget_tokens":{
      "type":"integer",
      "minimum":2000,
      "maximum":32000,
      "description":"Tokens of the parent chat to pass on."
    }
  }
})~",
        .surface = Surface::Agents,
        .access = Access::Write,
        .destructive = false,
        .root_ids = DELEGATE_TASK_ROOTS,
    },
    {
        .output_schema = std::nullopt,
        .name = "task_result",
        .title = R"~(Read a delegated task)~",
        .description = R"~(Read a delegated task: its status (running, exited, stopped or failed) and, when it has finished, its final answer. Waits up to `wait_s` seconds (default 50, at most 50) for it to finish. While it runs, do not redo its work. Refusals: `unknown_task`. Needs the Agents read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["task_id"],
  "properties":{
    "task_id":{"type":"string","maxLength":20,"description":"The task_id from delegate_task."},
    "wait_s":{"type":"integer","minimum":0,"maximum":50,"description":"Seconds to wait for the end."}
  }
})~",
        .surface = Surface::Agents,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "task_cancel",
        .title = R"~(Cancel a delegated task)~",
        .description = R"~(Stop a delegated task that is still running; a finished task is answered unchanged. Refusals: `unknown_task`, `children_cannot_delegate` (a delegated agent cannot cancel agents). Needs the Agents write grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["task_id"],
  "properties":{"task_id":{"type":"string","maxLength":20,"description":"The task_id from delegate_task."}}
})~",
        .surface = Surface::Agents,
        .access = Access::Write,
        .destructive = false,
    },
    {
        .output_schema = std::nullopt,
        .name = "chat_attach_file",
        .title = R"~(Send a file into the Agent chat)~",
        .description = R"~(Show a local file to the user as a card in their Quorvy Agent chat, with an optional `caption`. Only works for calls that belong to an Agent chat. Key and credential files are refused. Refusals: `no_chat`, and the attachment checks' own codes (a missing file, a credential file, a file too large). Needs the Agents read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["path"],
  "properties":{
    "path":{"type":"string","maxLength":1024,"description":"Absolute path of the file."},
    "caption":{"type":"string","maxLength":300,"description":"Caption for the card."}
  }
})~",
        .surface = Surface::Agents,
        .access = Access::Read,
        .destructive = false,
        .local_paths = CHAT_ATTACH_FILE_PATHS,
    },
};

}  // namespace quorvy::mcp::registry::tools
