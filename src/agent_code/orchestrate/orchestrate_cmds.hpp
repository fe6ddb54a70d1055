#pragma once
// The sub-agent catalogue and folder lookup, agent chat start, the in-app
// agent's browser call and the front-end commands of this layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_code/agent_code.hpp"
#include "agent_code/cli/chat_cli.hpp"
#include "agent_code/orchestrate/orchestrate_context.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "common/root_id.hpp"

namespace quorvy::agent_code {

namespace orchestrate_cmds {

inline constexpr std::string_view kModelNote =
    "model: \"default\" is the agent's own default; another model id the agent knows (e.g. gpt-5.6-sol, "
    "grok-4.6) may be passed as is. An agent that is not installed is unavailable: say so, do not pick another "
    "one.";

// {agents: [{agent, label, installed}], running, max_running: 3, note}.
Json available();
// [{folder: id, name}] of the code roots in stored order.
Json folders(const framework::AppHandle& app);
// The first code root whose id, name or path matches the folder text.
std::optional<std::string> folder_id(const framework::AppHandle& app, std::string_view text);

Result<Json> orchestrator_agents(App app);
Result<Json> orchestrator_parent_context(const std::string& chat_id, std::vector<orchestrate_context::Turn> turns,
                                         const std::optional<std::string>& brief);

inline constexpr std::uint64_t kMaxResultWaitS = 60;
inline constexpr std::uint64_t kMaxLocalRunning = 12;

Result<Json> orchestrator_delegate(App app, orchestrate_run::Request request,
                                   const std::optional<std::string>& parent_chat_id, const std::string& parent_mode,
                                   const std::optional<common::RootId>& parent_root_id);
Result<Json> orchestrator_result(App app, const std::string& task_id, std::optional<std::uint64_t> wait_s);
Result<Json> orchestrator_cancel(App app, const std::string& task_id);
Result<Json> orchestrator_list(App app);
Result<Json> orchestrator_chat_deleted(App app, const std::string& chat_id);
Result<Json> orchestrator_local_running(App app, std::uint64_t count);

// orchestrator_agents, orchestrator_parent_context, cli_chat_start,
// claude_chat_start, agent_browser_call and the six delegation commands; and
// the cancel of every child when the agent browsers close.
void register_commands(command::CommandTable& table);

}  // namespace orchestrate_cmds

// ---- agent chat start ----------------------------------------------------------------

inline constexpr std::string_view kBadPrompt = "prompt is required (at most 200000 characters)";
inline constexpr std::string_view kNoHome = "no home folder";
inline constexpr std::size_t kMaxPromptChars = 200000;
inline constexpr std::size_t kTitleChars = 60;

// The message shown when the kind's program is not found.
std::string not_installed_message(chat_cli::ChatCli kind);
// "<display name> chat: <title>", the title the first 60 characters of the
// trimmed prompt with each line feed and carriage return made one space.
std::string chat_label(chat_cli::ChatCli kind, std::string_view trimmed_prompt);

Result<Json> chat_start(App app, chat_cli::ChatCli kind, const std::optional<std::string>& root_id,
                        const std::string& mode, const std::string& model, const std::optional<std::string>& resume,
                        const std::string& prompt, const std::optional<std::string>& chat_id,
                        const std::optional<std::string>& browser_owner, std::optional<bool> attended);

Result<Json> cli_chat_start(App app, const std::string& cli, const std::optional<common::RootId>& root_id,
                            const std::string& mode, const std::string& model,
                            const std::optional<std::string>& resume, const std::string& prompt,
                            const std::optional<std::string>& chat_id,
                            const std::optional<std::string>& browser_owner, std::optional<bool> attended);
Result<Json> claude_chat_start(App app, const std::optional<common::RootId>& root_id, const std::string& mode,
                               const std::string& model, const std::optional<std::string>& resume,
                               const std::string& prompt, const std::optional<std::string>& chat_id,
                               const std::optional<std::string>& browser_owner, std::optional<bool> attended);

// ---- the in-app agent's browser call ----------------------------------------------------

namespace browser {

inline constexpr std::string_view kToolNotAllowed = "tool_not_allowed";
inline constexpr std::string_view kBadOwner = "bad_owner";
inline constexpr std::string_view kNotReady = "not_ready: the Browser is not available";

// Exactly the eleven browser tools the in-app agent may call.
bool allowed(std::string_view tool);
// "code: message" for a coded error; the not-ready text for a bare one.
std::string message(const std::optional<std::string>& code, const std::optional<std::string>& text);

}  // namespace browser

Result<Json> agent_browser_call(App app, const std::string& tool, const std::optional<Json>& args,
                                const std::optional<std::string>& owner);

}  // namespace quorvy::agent_code
