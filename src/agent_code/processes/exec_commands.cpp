// The agent shell commands and the chat input commands.
#include "agent_code/processes/cli_input.hpp"
#include "agent_code/processes/exec.hpp"
#include "command/command_table.hpp"
#include "common/local_path.hpp"

namespace quorvy::agent_code {

namespace exec {

// An absent cwd becomes an empty sub and an absent background becomes false, while timeout_s stays
// optional so that the wait code can apply its own default. The lambda holds copies of everything
// it uses, so it does not depend on the caller's arguments staying alive.
Result<Json> agent_exec_run(App app, const common::RootId& root_id, const std::string& command,
                            const std::optional<common::LocalPath>& cwd, std::optional<bool> background,
                            std::optional<std::uint64_t> timeout_s) {
    return blocking(app, [app, root_id, command, sub = cwd.value_or(""), bg = background.value_or(false), timeout_s] {
        // The child starts in the folder opened beneath the checked root.
        auto folder = open_root(*app, root_id);
        if (!folder) return Result<Json>(std::unexpected(folder.error()));
        return run(app, *folder, sub, command, bg, timeout_s);
    });
}

Result<Json> agent_exec_output(App, const std::string& id, std::optional<std::uint64_t> tail_chars) {
    auto proc = get(id);
    if (!proc) return std::unexpected(proc.error());
    // Held for the whole reply, so the summary, the text and the dropped count belong to one
    // moment. Reading needs it too: view() may rotate the buffer although it is const.
    auto p = (*proc)->lock();
    if (!p) return std::unexpected(std::string(kPoisoned));
    Json out = (*p)->summary();
    if (tail_chars) {
        // A request for 0 is raised to 1 and one above kResultTailChars is cut down to it; without
        // tail_chars the whole kept text is returned.
        const std::size_t n = *tail_chars == 0 ? 1 : std::min<std::uint64_t>(*tail_chars, kResultTailChars);
        out["output"] = tail((*p)->kept_output.view(), n);
    } else {
        out["output"] = std::string((*p)->kept_output.view());
    }
    out["dropped_bytes"] = (*p)->trimmed_bytes;
    return out;
}

Result<Json> agent_exec_stop(App app, const std::string& id) { return stop(app, id); }

Result<Json> agent_exec_list(App) { return list(); }

Result<Json> agent_exec_clear_finished(App) {
    // Cleared before listing, so the reply shows what remains.
    clear_finished();
    return list();
}

}  // namespace exec

// The names pair with each function's parameters by position, so a list must change together with
// its signature: "timeoutS" is sixth because timeout_s is.
void register_exec_commands(command::CommandTable& table) {
    table.bind_fn("agent_exec_run", &exec::agent_exec_run, {"app", "rootId", "command", "cwd", "background", "timeoutS"});
    table.bind_fn("agent_exec_output", &exec::agent_exec_output, {"app", "id", "tailChars"});
    table.bind_fn("agent_exec_stop", &exec::agent_exec_stop, {"app", "id"});
    table.bind_fn("agent_exec_list", &exec::agent_exec_list, {"app"});
    table.bind_fn("agent_exec_clear_finished", &exec::agent_exec_clear_finished, {"app"});
    table.bind_fn("cli_chat_send", &cli_input::cli_chat_send, {"app", "id", "text"});
    table.bind_fn("cli_chat_answer", &cli_input::cli_chat_answer, {"app", "id", "requestId", "response"});
    table.bind_fn("cli_chat_close_input", &cli_input::cli_chat_close_input, {"id"});
}

}  // namespace quorvy::agent_code
