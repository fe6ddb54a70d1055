// Agent chat start: the first message, the working folder and the program,
// then the run's MCP session key, the attended screenshot turn, the parent
// record and the browser-owner binding, all undone when the run ends.
#include <cstdlib>

#include "agent_code/cli/spawn.hpp"
#include "agent_code/orchestrate/orchestrate_cmds.hpp"
#include "agent_code/orchestrate/orchestrate_context.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "agent_code/orchestrate/screen_gate.hpp"
#include "agent_code/files/unicode.hpp"
#include "browser/owner.hpp"

namespace quorvy::agent_code {

namespace {

using chat_cli::ChatCli;

// The product pages named in the not-installed messages.
constexpr std::string_view kClaudeCodePage = "https://www.anthropic.com/claude-code";
constexpr std::string_view kCursorCliPage = "https://cursor.com/cli";
constexpr std::string_view kGrokBuildPage = "https://x.ai/grok-build";
constexpr std::string_view kAntigravityCliPage = "https://antigravity.google/docs/cli";

// Rule 1: a chat or run owner named by the front end; rule 2: the chat's own owner.
std::optional<quorvy::browser::owner::Owner> resolve_owner(const std::optional<std::string>& browser_owner,
                                                   const std::optional<std::string>& usable_chat) {
    if (browser_owner)
        if (auto parsed = quorvy::browser::owner::Owner::parse(*browser_owner); parsed && parsed->is_agent()) return parsed;
    if (usable_chat) return quorvy::browser::owner::Owner::parse("chat:" + *usable_chat);
    return std::nullopt;
}

}  // namespace

std::string not_installed_message(ChatCli kind) {
    switch (kind) {
        case ChatCli::ClaudeCode:
            return "Claude Code is not installed on this computer (" + std::string(kClaudeCodePage) + ").";
        case ChatCli::Codex: return "Codex CLI is not installed on this computer (npm install -g @openai/codex).";
        case ChatCli::Cursor:
            return "Cursor CLI is not installed on this computer (" + std::string(kCursorCliPage) + ").";
        case ChatCli::GrokCli:
            return "Grok Build is not installed on this computer (" + std::string(kGrokBuildPage) + ").";
        case ChatCli::Copilot:
            return "GitHub Copilot CLI is not installed on this computer (winget install GitHub.Copilot).";
        case ChatCli::Antigravity:
            return "Antigravity CLI is not installed on this computer (" + std::string(kAntigravityCliPage) + ").";
    }
    return {};
}

std::string chat_label(ChatCli kind, std::string_view trimmed_prompt) {
    std::string title(unicode::first_chars(trimmed_prompt, kTitleChars));
    for (char& c : title)
        if (c == '\n' || c == '\r') c = ' ';
    return std::string(chat_cli::display_name(kind)) + " chat: " + title;
}

Result<Json> chat_start(App app, ChatCli kind, const std::optional<std::string>& root_id, const std::string& mode,
                        const std::string& model, const std::optional<std::string>& resume,
                        const std::string& prompt, const std::optional<std::string>& chat_id,
                        const std::optional<std::string>& browser_owner, std::optional<bool> attended) {
    const std::string text(unicode::trim(prompt));
    const std::optional<std::string> usable_chat =
        chat_id && orchestrate_context::valid_chat_id(*chat_id) ? chat_id : std::nullopt;
    const auto owner = resolve_owner(browser_owner, usable_chat);
    if (text.empty() || unicode::char_count(text) > kMaxPromptChars) return std::unexpected(std::string(kBadPrompt));

    const bool has_root = root_id && !root_id->empty();
    std::string cwd;
    if (has_root) {
        auto folder = root(*app, *root_id);
        if (!folder) return std::unexpected(folder.error());
        cwd = std::move(*folder);
    } else {
        const char* home = std::getenv("HOME");
        if (!home) return std::unexpected(std::string(kNoHome));
        cwd = home;
    }
    const auto program = chat_cli::find(kind);
    if (!program) {
        Json a = Json::object();
        a["status"] = "not_installed";
        a["error"] = not_installed_message(kind);
        return a;
    }
    std::string label = chat_label(kind, text);

    return blocking(app, [=, label = std::move(label)]() mutable -> Result<Json> {
        const std::string key = run_key(kind == ChatCli::Codex ? "codex-run:" : "claude-run:");
        if (usable_chat) {
            const std::string mode_word(orchestrate::normalise(mode));
            orchestrate::screen_gate::on_turn(*app, key, usable_chat, mode_word, attended.value_or(false));
            orchestrate_run::remember_parent(key, orchestrate::Parent{mode_word, std::string(chat_cli::display_name(kind)),
                                                                      usable_chat,
                                                                      has_root ? root_id : std::nullopt});
        }
        // A root's chat starts in the checked folder, entered through its descriptor.
        std::optional<fs_guard::ReadFile> checked;
        if (has_root) {
            auto opened = open_root(*app, *root_id);
            if (!opened) {
                orchestrate_run::forget_parent(key);
                return std::unexpected(opened.error());
            }
            checked = std::move(*opened);
        }
        const exec::Cwd where = checked ? exec::Cwd(checked->path(), checked->fd()) : exec::Cwd(cwd);
        if (owner) quorvy::browser::owner::remember_session(key, *owner);
        auto started = spawn_cli(*app, kind, *program, mode, model, resume, where, std::move(label), text, key);
        if (!started) {
            orchestrate_run::forget_parent(key);
            quorvy::browser::owner::forget_session(key);
            return std::unexpected(started.error());
        }
        if (owner) forget_browser_when_done(key, started->proc);
        if (usable_chat) orchestrate_run::forget_parent_when_done(key, started->proc);
        auto record = started->proc->lock("process record");
        if (!record) return std::unexpected(std::string(exec::kPoisoned));
        Json a = Json::object();
        a["process_id"] = (*record)->id;
        a["status"] = "running";
        a["quorvy_tools_missing"] = started->notice ? Json(*started->notice) : Json(nullptr);
        return a;
    });
}

Result<Json> cli_chat_start(App app, const std::string& cli, const std::optional<common::RootId>& root_id,
                            const std::string& mode, const std::string& model,
                            const std::optional<std::string>& resume, const std::string& prompt,
                            const std::optional<std::string>& chat_id,
                            const std::optional<std::string>& browser_owner, std::optional<bool> attended) {
    auto kind = chat_cli::parse(cli);
    if (!kind) return std::unexpected(kind.error());
    return chat_start(app, *kind, root_id, mode, model, resume, prompt, chat_id, browser_owner, attended);
}

Result<Json> claude_chat_start(App app, const std::optional<common::RootId>& root_id, const std::string& mode,
                               const std::string& model, const std::optional<std::string>& resume,
                               const std::string& prompt, const std::optional<std::string>& chat_id,
                               const std::optional<std::string>& browser_owner, std::optional<bool> attended) {
    return chat_start(app, ChatCli::ClaudeCode, root_id, mode, model, resume, prompt, chat_id, browser_owner,
                      attended);
}

}  // namespace quorvy::agent_code
