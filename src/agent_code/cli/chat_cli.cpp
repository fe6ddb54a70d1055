/*
 * Builds the argument list for a chosen program, mode, model and session id, and separately finds
 * that program's file on disk. Control in args runs in a fixed order: the ids are checked, the
 * kind's own words are laid down, then mode_words appends the permission words. The result leaves
 * out the program path, which find supplies. word is the single source of the kind names, so the
 * text parse accepts and the keys availability writes stay in step. No state is kept between
 * calls; each search reads the environment afresh.
 */
#include "agent_code/cli/chat_cli.hpp"

#include <cstdlib>

namespace quorvy::agent_code::chat_cli {

namespace fs = std::filesystem;

namespace {

enum class Mode { Plan, Edits, Auto, Manual };

// Cannot fail: an empty, unknown or differently cased mode, such as "Auto", becomes Manual, so a
// misspelt mode never gains the words that skip permission checks.
Mode mode_of(std::string_view mode) {
    if (mode == "plan") return Mode::Plan;
    if (mode == "edits") return Mode::Edits;
    if (mode == "auto") return Mode::Auto;
    return Mode::Manual;
}

// An empty model and "default" both mean that no model words are passed, which leaves the choice
// to the program.
bool is_model_id(std::string_view model) { return !model.empty() && model != "default"; }

bool is_claude_alias(std::string_view model) { return model == "sonnet" || model == "opus" || model == "haiku"; }

// 36 bytes of hex digits and hyphens: the form of Claude Code's session ids.
bool claude_session_form(std::string_view id) {
    // Only the length and the characters are checked, not where the hyphens stand, so 36 hex
    // digits without a hyphen pass. Text beginning with a hyphen would pass as well, which is why
    // args runs valid_id first.
    if (id.size() != 36) return false;
    for (char c : id)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Each word is copied into its own string, so the views need to live only until the call returns;
// args relies on this when it passes its local model string.
void add(std::vector<std::string>& out, std::initializer_list<std::string_view> words) {
    for (auto w : words) out.emplace_back(w);
}

// Appends to the words already in out and never clears them. The modes have no common spelling, so
// a new kind or mode needs its own case here; without one, nothing is added and the program runs
// with its own default permissions.
void mode_words(ChatCli kind, Mode mode, std::vector<std::string>& out) {
    switch (kind) {
        case ChatCli::ClaudeCode:
            switch (mode) {
                case Mode::Plan: add(out, {"--permission-mode", "plan", "--allowedTools", kPlanTools}); return;
                case Mode::Edits: add(out, {"--permission-mode", "acceptEdits", "--allowedTools", kEditsTools}); return;
                case Mode::Auto: add(out, {"--permission-mode", "bypassPermissions"}); return;
                case Mode::Manual: add(out, {"--permission-mode", "default", "--allowedTools", kManualTools}); return;
            }
            return;
        case ChatCli::Codex:
            switch (mode) {
                case Mode::Edits: add(out, {"-s", "workspace-write"}); return;
                case Mode::Auto: add(out, {"--dangerously-bypass-approvals-and-sandbox"}); return;
                // Plan and Manual share the read-only sandbox; for this program the two modes give
                // identical words.
                default: add(out, {"-s", "read-only"}); return;
            }
        case ChatCli::Cursor:
            switch (mode) {
                case Mode::Plan: add(out, {"--mode", "plan"}); return;
                case Mode::Edits: add(out, {"--approve-mcps"}); return;
                case Mode::Auto: add(out, {"--force", "--approve-mcps"}); return;
                case Mode::Manual: add(out, {"--mode", "ask"}); return;
            }
            return;
        case ChatCli::GrokCli:
            switch (mode) {
                case Mode::Plan: add(out, {"--permission-mode", "plan"}); return;
                case Mode::Edits: add(out, {"--permission-mode", "acceptEdits"}); return;
                case Mode::Auto: add(out, {"--permission-mode", "bypassPermissions"}); return;
                case Mode::Manual: add(out, {"--permission-mode", "default"}); return;
            }
            return;
        case ChatCli::Copilot: {
            // Shared by Plan and Manual: all tools are allowed, then write, shell and url are
            // denied again. Plan adds its mode words after these. Edits uses a separate list that
            // denies only shell.
            const auto manual = {"--allow-all-tools", "--deny-tool=write", "--deny-tool=shell", "--deny-tool=url",
                                 "--disable-builtin-mcps"};
            switch (mode) {
                case Mode::Plan:
                    for (auto w : manual) out.emplace_back(w);
                    add(out, {"--mode", "plan"});
                    return;
                case Mode::Edits: add(out, {"--allow-all-tools", "--deny-tool=shell"}); return;
                case Mode::Auto: add(out, {"--allow-all"}); return;
                case Mode::Manual:
                    for (auto w : manual) out.emplace_back(w);
                    return;
            }
            return;
        }
        case ChatCli::Antigravity:
            switch (mode) {
                case Mode::Edits: add(out, {"--mode", "accept-edits"}); return;
                case Mode::Auto: add(out, {"--dangerously-skip-permissions"}); return;
                // Plan and Manual are the same here too, so Manual also runs in the program's plan
                // mode.
                default: add(out, {"--mode", "plan"}); return;
            }
    }
}

}  // namespace

std::string_view word(ChatCli kind) {
    switch (kind) {
        case ChatCli::ClaudeCode: return "claudecode";
        case ChatCli::Codex: return "codex";
        case ChatCli::Cursor: return "cursor";
        case ChatCli::GrokCli: return "grokcli";
        case ChatCli::Copilot: return "copilot";
        case ChatCli::Antigravity: return "antigravity";
    }
    // Reached only by a value that is none of the enumerators, for instance one cast from an
    // integer.
    return "claudecode";
}

std::string_view display_name(ChatCli kind) {
    switch (kind) {
        case ChatCli::ClaudeCode: return "Claude Code";
        case ChatCli::Codex: return "Codex";
        case ChatCli::Cursor: return "Cursor";
        case ChatCli::GrokCli: return "Grok Build";
        case ChatCli::Copilot: return "GitHub Copilot";
        case ChatCli::Antigravity: return "Gemini (Antigravity)";
    }
    return "Claude Code";
}

std::string_view program_name(ChatCli kind) {
    switch (kind) {
        case ChatCli::ClaudeCode: return "claude";
        case ChatCli::Codex: return "codex";
        case ChatCli::Cursor: return "cursor-agent";
        case ChatCli::GrokCli: return "grok";
        case ChatCli::Copilot: return "copilot";
        case ChatCli::Antigravity: return "agy";
    }
    return "claude";
}

Result<ChatCli> parse(std::string_view text) {
    // Comparing against word for each kind means a new entry in kAll is accepted without a change
    // here. The extra names below are short forms that word never returns.
    for (ChatCli kind : kAll)
        if (text == word(kind)) return kind;
    if (text == "claude") return ChatCli::ClaudeCode;
    if (text == "grok") return ChatCli::GrokCli;
    if (text == "agy") return ChatCli::Antigravity;
    return std::unexpected(std::string(kBadKind));
}

bool valid_id(std::string_view text) {
    // The empty test must come first, because front() on an empty view is undefined. The character
    // set has no slash or space, so a model written as "a/b" is refused.
    if (text.empty() || text.size() > 80 || text.front() == '-') return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<fs::path> path_folders() {
    std::vector<fs::path> folders;
    const char* path = std::getenv("PATH");
    if (!path) return folders;
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        // With no colon left, find gives npos and substr takes the whole remainder, so the last
        // entry is kept before the loop ends. "a::b" yields "a", "" and "b"; a PATH that is set
        // but empty yields one empty entry, while an unset one yields none.
        folders.emplace_back(std::string(rest.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

// The list is the same for every kind. PATH's folders come first, so a program found there wins
// over a copy in the fixed folders; an unset variable simply leaves its folders out.
std::vector<fs::path> search_folders(ChatCli) {
    std::vector<fs::path> folders = path_folders();
    if (const char* home = std::getenv("HOME")) {
        const fs::path h(home);
        for (const char* sub : {".local/bin", ".claude/local", ".grok/bin", "scoop/shims"}) folders.push_back(h / sub);
    }
    if (const char* appdata = std::getenv("APPDATA")) folders.push_back(fs::path(appdata) / "npm");
    if (const char* local = std::getenv("LOCALAPPDATA")) {
        const fs::path l(local);
        for (const char* sub : {"cursor-agent", "agy/bin", "Microsoft/WinGet/Links"}) folders.push_back(l / sub);
    }
    return folders;
}

std::optional<fs::path> find_in(const std::vector<fs::path>& folders, std::string_view file_name) {
    for (const auto& folder : folders) {
        fs::path candidate = folder / fs::path(std::string(file_name));
        std::error_code ec;
        // The error_code form makes an unreadable or missing folder count as not found instead of
        // throwing, so the search moves on to the next one.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find(ChatCli kind) { return find_in(search_folders(kind), program_name(kind)); }

Result<std::vector<std::string>> args(ChatCli kind, std::string_view mode, std::string_view model,
                                      const std::optional<std::string>& session_id,
                                      const std::vector<std::string>& extra,
                                      const std::optional<std::string>& prompt_file) {
    // A session id that is present but empty is an error, not a new session; only nullopt starts
    // without one.
    if (session_id && !valid_id(*session_id)) return std::unexpected(std::string(kBadSessionId));
    const bool has_model = is_model_id(model);
    if (has_model && !valid_id(model)) return std::unexpected(std::string(kBadModelId));
    // Stricter than valid_id for this kind alone: "a:b" can resume a Cursor session but is refused
    // here.
    if (kind == ChatCli::ClaudeCode && session_id && !claude_session_form(*session_id))
        return std::unexpected(std::string(kBadSessionId));
    // This check is what makes the dereference of prompt_file in the Grok case valid.
    if (kind == ChatCli::GrokCli && !prompt_file) return std::unexpected(std::string(kGrokNeedsPromptFile));

    const std::string m(model);
    std::vector<std::string> out;
    switch (kind) {
        case ChatCli::ClaudeCode:
            add(out, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                      "--include-partial-messages", "--replay-user-messages"});
            // A valid model id other than the three aliases adds no words and raises no error, so
            // the run uses the program's own model.
            if (has_model && is_claude_alias(model)) add(out, {"--model", m});
            if (session_id) add(out, {"--resume", *session_id});
            break;
        case ChatCli::Codex:
            // The session id is not added here, because resume has to follow the options; the
            // block after mode_words does that.
            add(out, {"exec", "--json", "--skip-git-repo-check"});
            if (has_model) add(out, {"-m", m});
            break;
        case ChatCli::Cursor:
            add(out, {"-p", "--output-format", "stream-json", "--stream-partial-output", "--trust"});
            if (has_model) add(out, {"--model", m});
            if (session_id) add(out, {"--resume", *session_id});
            break;
        case ChatCli::GrokCli:
            add(out, {"--output-format", "streaming-messages-json", "--include-partial-messages", "--prompt-file",
                      *prompt_file});
            if (has_model) add(out, {"-m", m});
            if (session_id) add(out, {"-r", *session_id});
            break;
        case ChatCli::Copilot:
            add(out, {"--output-format", "json", "--no-auto-update", "--no-color", "--no-ask-user"});
            // Option and value form one word joined by "=", unlike the two-word form of the other
            // kinds.
            if (has_model) out.push_back("--model=" + m);
            if (session_id) out.push_back("--resume=" + *session_id);
            break;
        case ChatCli::Antigravity:
            add(out, {"--input-format", "stream-json", "--output-format", "stream-json"});
            if (has_model) add(out, {"--model", m});
            if (session_id) add(out, {"--conversation", *session_id});
            break;
    }
    mode_words(kind, mode_of(mode), out);
    // resume is a subcommand of exec, so the options go before it, and the closing "-" makes Codex
    // read the prompt from standard input. With mode "edits", no extra words and session "s1" the
    // end of the list is: -s workspace-write resume s1 -.
    if (kind == ChatCli::Codex) {
        out.insert(out.end(), extra.begin(), extra.end());
        if (session_id) add(out, {"resume", *session_id});
        out.emplace_back("-");
    }
    return out;
}

std::string stream_json_prompt(std::string_view prompt) {
    Json message = Json::object();
    message["content"] = std::string(prompt);
    Json line = Json::object();
    line["event"] = "user";
    line["message"] = std::move(message);
    // Indent -1 keeps the object on one line and line feeds inside the prompt are escaped, so the
    // final line feed is the only one and ends the message. Invalid UTF-8 is replaced; the default
    // handler would throw.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json availability() {
    Json out = Json::object();
    for (ChatCli kind : kAll) out[std::string(word(kind))] = find(kind).has_value();
    return out;
}

}  // namespace quorvy::agent_code::chat_cli
