/*
 * Describes the terminal tools as constant rows that form one conversation. A client lists
 * connections to get a `connId`, passes it to one of the two proposing tools, and takes the
 * `approvalId` it gets back to `terminal_command_result`. Both proposals answer with the same four
 * required fields, so one polling routine serves a command and a file alike. The proposing rows
 * are marked Write and destructive, while listing and collecting are Read. The names are cited
 * inside other rows' descriptions, so renaming a tool means changing those texts too.
 */
#pragma once
// Entries of the tool table: the terminal tools. registry_tools.cpp joins the
// arrays of every surface in the table's fixed order.
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::registry::tools {

// Limits written only in a description are not part of the schema: the 300 second ceiling of
// `timeoutSeconds`, the 262144 bytes of a file and the choice between `content` and
// `contentBase64` are told to the client in words, so a change there touches text alone. JSON has
// no octal numbers, hence `mode` is decimal: 0644 is 6*64 + 4*8 + 4 = 420. The collecting tool
// declares no output schema, as its answer varies with the outcome: `pending`, `completed` with
// output, or `failed` with a reason. Each raw string ends at `)~"`, so that sequence must not
// occur inside one.
inline constexpr ToolDef TERMINAL[] = {
    {
        .output_schema = R"~({
  "type":"object",
  "required":["connections"],
  "properties":{
    "connections":{
      "type":"array",
      "items":{
        "type":"object",
        "required":["connId","name"],
        "properties":{"connId":{"type":"string"},"name":{"type":"string"}}
      }
    }
  }
})~",
        .name = "terminal_list_connections",
        .title = R"~(List server connections)~",
        .description = R"~(List the saved SSH connections the user allowed for MCP on the Terminal section of Quorvy's MCP settings page, as `connId` and `name`. These are the only servers terminal_run_command and terminal_put_file can reach; a listed connection can still be refused when the Vault is locked. Needs the Terminal read grant.)~",
        .input_schema = R"~({"type":"object","additionalProperties":false,"properties":{}})~",
        .surface = Surface::Terminal,
        .access = Access::Read,
        .destructive = false,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["status","approvalId","expiresInSeconds","pollAfterSeconds"],
  "properties":{
    "status":{"type":"string"},
    "approvalId":{"type":"string"},
    "expiresInSeconds":{"type":"integer"},
    "pollAfterSeconds":{"type":"integer"}
  }
})~",
        .name = "terminal_run_command",
        .title = R"~(Propose a shell command)~",
        .description = R"~(PROPOSE one shell command to run on a server over SSH. THIS DOES NOT RUN ANYTHING. It shows the user the exact command and the exact target in Quorvy's own window and waits for them to press Approve; nothing reaches the server unless they do. You get back an approvalId - wait pollAfterSeconds, then call terminal_command_result with it. If the user does not answer within 120 seconds it is REFUSED, and a refusal is final: do not retry it and do not propose a variation of it. Only one command can be waiting at a time. NON-INTERACTIVE: there is no PTY and no stdin, so anything that prompts - a sudo password, an editor, an apt question - hangs until the timeout. Use sudo -n, apt-get -y, and small targeted commands. OUTPUT IS SENT TO YOU: the command's stdout and stderr come back to this client, passed through a best-effort credential scrub and otherwise as-is. That scrub catches credential-SHAPED text and nothing else, so do not propose a command whose output the user would not want sent here.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["connId","command"],
  "properties":{
    "connId":{"type":"string","description":"From terminal_list_connections."},
    "command":{"type":"string","description":"The exact command, shown to the user in full."},
    "timeoutSeconds":{"type":"integer","description":"Max seconds the command may run (default 30, max 300)."}
  }
})~",
        .surface = Surface::Terminal,
        .access = Access::Write,
        .destructive = true,
    },
    {
        .output_schema = R"~({
  "type":"object",
  "required":["status","approvalId","expiresInSeconds","pollAfterSeconds"],
  "properties":{
    "status":{"type":"string"},
    "approvalId":{"type":"string"},
    "expiresInSeconds":{"type":"integer"},
    "pollAfterSeconds":{"type":"integer"}
  }
})~",
        .name = "terminal_put_file",
        .title = R"~(Propose writing a file)~",
        .description = R"~(PROPOSE writing one file on a server over SSH (SFTP). THIS DOES NOT WRITE ANYTHING until the user presses Approve in Quorvy's window, which shows the exact path, size, hash and a preview. Send the file as `content` (text) or `contentBase64` (any bytes), not both, at most 262144 bytes; `path` must be absolute and free of .. segments; `mode` sets the permission bits. You get back an approvalId: poll terminal_command_result with it. Unanswered for 120 seconds it is REFUSED, and a refusal is final. Refusals: `connection_not_available`, `vault_locked`, `vault_update_required`, `busy`, `invalid_arguments`. Needs the Terminal write grant and the destructive switch on the user's MCP settings page.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["connId","path"],
  "properties":{
    "connId":{"type":"string","description":"From terminal_list_connections."},
    "path":{"type":"string","description":"Absolute path of the file on the server."},
    "content":{"type":"string","description":"The file as text."},
    "contentBase64":{"type":"string","description":"The file as base64, for any bytes."},
    "mode":{"type":"integer","minimum":0,"description":"Permission bits, for example 420 for 0644."}
  }
})~",
        .surface = Surface::Terminal,
        .access = Access::Write,
        .destructive = true,
    },
    {
        .output_schema = std::nullopt,
        .name = "terminal_command_result",
        .title = R"~(Collect a command result)~",
        .description = R"~(Collect the outcome of a proposal from terminal_run_command or terminal_put_file: `pending` (poll again after pollAfterSeconds), `completed` with exitCode, stdout, stderr and outputTruncated, or `failed` with a reason. The refusal `refused` is final: do not retry and do not propose a variation — ask the user what they want instead. `not_found` means the proposal was answered more than ten minutes ago or the server restarted. Output longer than 16384 characters is cut in the middle; the full output is in Quorvy's terminal tab. Needs the Terminal read grant.)~",
        .input_schema = R"~({
  "type":"object",
  "additionalProperties":false,
  "required":["approvalId"],
  "properties":{"approvalId":{"type":"string","description":"The approvalId of the proposal."}}
})~",
        .surface = Surface::Terminal,
        .access = Access::Read,
        .destructive = false,
    },
};

}  // namespace quorvy::mcp::registry::tools
