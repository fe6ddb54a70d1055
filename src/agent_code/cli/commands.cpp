/*
 * Binds the command names to their functions and answers the two installation queries. Both rest
 * on the chat_cli search, so they tell whether a program file was found, not whether it can start.
 */
#include "agent_code/cli/chat_cli.hpp"
#include "agent_code/cli/cli.hpp"
#include "agent_code/cli/delegate.hpp"
#include "agent_code/cli/quick_answer.hpp"
#include "command/command_table.hpp"

namespace quorvy::agent_code {

Result<Json> claude_code_status(App) {
    Json a = Json::object();
    a["installed"] = chat_cli::find(chat_cli::ChatCli::ClaudeCode).has_value();
    return a;
}

Result<Json> cli_status(App app) {
    // Six searches, each able to test every folder on disk, are handed to blocking as one piece of
    // work; claude_code_status looks for a single program directly.
    return blocking(app, [] -> Result<Json> { return chat_cli::availability(); });
}

void register_cli_commands(command::CommandTable& table) {
    table.bind_fn("claude_code_status", &claude_code_status, {"app"});
    table.bind_fn("cli_status", &cli_status, {"app"});
    table.bind_fn("claude_quick_answer", &claude_quick_answer, {"app", "prompt", "model", "timeoutS"});
    table.bind_fn("agent_delegate_run", &agent_delegate_run,
                  {"app", "rootId", "agent", "task", "cwd", "allowCommands", "timeoutMin"});
    table.bind_fn("agent_delegate_start", &agent_delegate_start,
                  {"app", "rootId", "agent", "task", "cwd", "allowCommands"});
    table.bind_fn("agent_delegate_result", &agent_delegate_result, {"app", "processId", "agent"});
}

}  // namespace quorvy::agent_code
