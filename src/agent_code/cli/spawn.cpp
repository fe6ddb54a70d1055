/*
 * Starts the agent programs, choosing for each kind how the prompt travels and whether the
 * application's tools are attached. Claude Code and Codex get a session key, under which launch
 * tokens are issued, and a token goes to the program in its environment. Whoever attaches must
 * also revoke: at once if a later step fails, otherwise when the process ends. Grok reads its
 * prompt from a file with the same two-way clean-up, and the remaining kinds get it on standard
 * input with nothing attached.
 */
#include "agent_code/cli/spawn.hpp"

#include <cstring>

#include "agent_code/cli/app_mcp.hpp"
#include "agent_code/cli/delegate.hpp"
#include "agent_code/processes/cli_input.hpp"
#include "browser/owner.hpp"
#include "common/child_env.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "mcp/host/token_mint.hpp"
#include "terminal/launch.hpp"
#include "terminal/mcp_attach.hpp"


namespace quorvy::agent_code {

namespace fs = std::filesystem;
using chat_cli::ChatCli;

namespace {

// The application's environment with the variables set; the copy holds
// secrets and is wiped when the launch is done with it.
struct SecretEnv {
    // A reference, so the command line must be declared before this object and outlive it.
    exec::CommandLine& line;
    explicit SecretEnv(exec::CommandLine& l) : line(l) {}
    // Runs on scope exit, after the spawn call has used the environment. With nothing set there is
    // no copy and nothing to wipe.
    ~SecretEnv() {
        if (!line.env) return;
        for (auto& entry : *line.env) common::wipe(entry.data(), entry.size());
    }
    void set(std::string_view name, std::string_view value) {
        // The environment is copied only at the first variable. Until then the line has none of
        // its own.
        if (!line.env) {
            line.env.emplace();
            for (char** e = common::user_environ(); e && *e; ++e) line.env->emplace_back(*e);
        }
        // The equals sign is part of the match, so setting FOO removes FOO=1 but leaves FOOBAR=1.
        const std::string prefix = std::string(name) + "=";
        for (auto it = line.env->begin(); it != line.env->end();) {
            if (!it->starts_with(prefix)) {
                ++it;
                continue;
            }
            // Wiped before the erase, because the old value may be a secret too. Removing each
            // earlier entry leaves exactly one for the name, not two that programs could resolve
            // differently.
            common::wipe(it->data(), it->size());
            it = line.env->erase(it);
        }
        std::string entry = prefix;
        entry.append(value);
        line.env->push_back(std::move(entry));
    }
};

std::string path_text(const fs::path& path) { return common::utf8_lossy(path.native()); }

}  // namespace

// Ends in a blank line, which separates the note from the user's text that follows it.
std::string turn_note(std::string_view notice) {
    return "[Quorvy note for this turn: " + std::string(notice) + " Your " +
           std::string(terminal::mcp_attach::kServerName) +
           " tools are not available. Another Quorvy connection you may have is a different Quorvy app. If the user "
           "asks for Quorvy's tools or its Browser, tell them this reason in one sentence; do not guess another "
           "cause.]\n\n";
}

// A fresh key per call, such as "claude-run:" followed by a random UUID, lets the tokens of one
// run be revoked without touching another's. Failure is thrown, not returned, so callers have no
// error to check.
std::string run_key(std::string_view prefix) {
    auto id = common::uuid_v4();
    // The generator only fails when the system has no random source at all.
    if (!id) throw std::runtime_error("no random source for a session key: " + id.error());
    return std::string(prefix) + *id;
}

// The words given are only the base: attach returns the full argument list, and that is what gets
// launched. Callers must pass a key that belongs to this run, since revoking works on the key.
Result<CliStarted> spawn_claude_attached(framework::AppHandle& app, const fs::path& program,
                                         const std::vector<std::string>& words, const exec::Cwd& cwd,
                                         std::string display, std::string_view prompt, bool interactive,
                                         std::string_view session_key) {
    app_mcp::Attached attached = app_mcp::attach(app, session_key, words);
    exec::CommandLine line = delegate::command_with(program, attached.args);
    SecretEnv env(line);
    if (attached.token) env.set(terminal::launch::kTokenEnv, attached.token->view());
    for (const auto& var : attached.env) env.set(var.name, var.value.view());

    // Both additions are put in front, the note first, so the program reads preamble, note,
    // prompt.
    std::string text(prompt);
    if (attached.unavailable) text = turn_note(*attached.unavailable) + text;
    if (attached.preamble) text = *attached.preamble + text;
    // An interactive run gets the text wrapped as one user line; a one-shot run gets it as it is.
    // The same flag goes to the spawn call, and the two must agree.
    std::string input = interactive ? cli_input::user_line(text) : std::move(text);

    auto proc = exec::spawn_with(&app, cwd, std::move(display), line, std::move(input), interactive);
    if (!proc) {
        // No process will ever end and trigger the revoking, so it has to happen here.
        mcp::launch_tokens::revoke_for_session(app, session_key);
        return std::unexpected(proc.error());
    }
    if (attached.token) app_mcp::revoke_when_done(app, std::string(session_key), *proc);
    return CliStarted{*proc, attached.unavailable};
}

// Each case builds its own arguments because the kinds differ in what must exist first. Errors
// from building them are passed on unchanged.
Result<CliStarted> spawn_cli(framework::AppHandle& app, ChatCli kind, const fs::path& program, std::string_view mode,
                             std::string_view model, const std::optional<std::string>& session_id,
                             const exec::Cwd& cwd, std::string display, std::string_view prompt,
                             std::string_view session_key) {
    switch (kind) {
        case ChatCli::ClaudeCode: {
            // Built before anything is attached, so a failure here leaves no token to revoke.
            auto words = chat_cli::args(kind, mode, model, session_id, {}, std::nullopt);
            if (!words) return std::unexpected(words.error());
            return spawn_claude_attached(app, program, *words, cwd, std::move(display), prompt, true, session_key);
        }
        case ChatCli::Codex: {
            // The order is reversed for Codex: its attachment supplies arguments that the list
            // needs. A failure to build the list must therefore revoke.
            app_mcp::Attached attached = app_mcp::attach_codex(app, session_key);
            auto words = chat_cli::args(kind, mode, model, session_id, attached.args, std::nullopt);
            if (!words) {
                mcp::launch_tokens::revoke_for_session(app, session_key);
                return std::unexpected(words.error());
            }
            exec::CommandLine line = delegate::command_with(program, *words);
            SecretEnv env(line);
            if (attached.token) env.set(terminal::launch::kTokenEnv, attached.token->view());
            auto proc = exec::spawn_with(&app, cwd, std::move(display), line, std::string(prompt), false);
            if (!proc) {
                mcp::launch_tokens::revoke_for_session(app, session_key);
                return std::unexpected(proc.error());
            }
            if (attached.token) app_mcp::revoke_when_done(app, std::string(session_key), *proc);
            // The reason for missing tools is only handed back here; unlike for Claude Code, it is
            // not written into the prompt.
            return CliStarted{*proc, attached.unavailable};
        }
        case ChatCli::GrokCli: {
            // The prompt goes into a file whose path becomes an argument, and the program gets no
            // standard input.
            auto file = app_mcp::prompt_file(app, program, prompt);
            if (!file) return std::unexpected(file.error());
            // Removal errors are ignored, so the caller sees the error that really stopped the
            // launch.
            const auto discard = [&] {
                std::error_code ec;
                fs::remove(*file, ec);
            };
            auto words = chat_cli::args(kind, mode, model, session_id, {}, path_text(*file));
            if (!words) {
                discard();
                return std::unexpected(words.error());
            }
            auto proc = exec::spawn_with(&app, cwd, std::move(display), delegate::command_with(program, *words),
                                         std::nullopt, false);
            if (!proc) {
                discard();
                return std::unexpected(proc.error());
            }
            // From here the file belongs to the running process and must stay until it ends;
            // discard is for failed launches only.
            app_mcp::remove_when_done(*file, *proc);
            return CliStarted{*proc, std::nullopt};
        }
        case ChatCli::Cursor:
        case ChatCli::Copilot:
        case ChatCli::Antigravity: {
            auto words = chat_cli::args(kind, mode, model, session_id, {}, std::nullopt);
            if (!words) return std::unexpected(words.error());
            // Of these three only Antigravity wants the prompt in stream-JSON form; the other two
            // read plain text.
            std::string input = kind == ChatCli::Antigravity ? chat_cli::stream_json_prompt(prompt) : std::string(prompt);
            auto proc = exec::spawn_with(&app, cwd, std::move(display), delegate::command_with(program, *words),
                                         std::move(input), false);
            if (!proc) return std::unexpected(proc.error());
            return CliStarted{*proc, std::nullopt};
        }
    }
    // Reached only by a value outside the listed kinds, since each case returns.
    return std::unexpected(std::string(chat_cli::kBadKind));
}

// The key is moved into the callback, which runs later and so cannot rely on the caller's string.
void forget_browser_when_done(std::string session_key, exec::Handle proc) {
    app_mcp::when_done(std::move(proc), [key = std::move(session_key)] { browser::owner::forget_session(key); });
}

}  // namespace quorvy::agent_code
