/*
 * Answers an agent's tool calls by tool name, with a JSON result or a coded error. No command runs
 * and no file is written in these functions. A proposal has its arguments checked first, then gate
 * matches the connection against the allowlist and resolves it, and only then is it filed in the
 * shared approval book. The agent gets an approval id back and polls with it; each poll reads the
 * entry under the book's lock and turns its state into a reply.
 */
#include "mcp_terminal/terminal_tools.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "mcp_terminal/terminal_allowlist.hpp"
#include "mcp_terminal/terminal_output.hpp"
#include "ssh_term/ssh_term.hpp"

namespace quorvy::mcp::terminal_tools {
namespace {

using terminal_approval::Decision;
using terminal_approval::PendingFile;
using terminal_approval::ProposeError;
using terminal_approval::State;

// Sent both for an id that is off the allowlist and for a listed one that resolves as Unavailable,
// so the agent cannot tell the two apart.
constexpr std::string_view NOT_AVAILABLE =
    "That connection is not available over MCP. The user chooses which saved connections this server may use, on "
    "the Terminal section of Quorvy's MCP settings page; terminal_list_connections returns exactly those.";
constexpr std::string_view VAULT_LOCKED =
    "The user's Vault is locked, so no connection can be opened. Ask them to unlock Quorvy's Vault and try again.";
constexpr std::string_view VAULT_UPDATE =
    "The user's Vault was saved by a newer version of Quorvy, so this version cannot open it and no connection can "
    "be opened. Ask them to update Quorvy (unlocking will not help).";
constexpr std::string_view BUSY =
    "Another command is already waiting for the user's approval. Wait for it to be answered before proposing "
    "another one.";
constexpr std::string_view NOT_FOUND =
    "There is no such command. It was answered more than ten minutes ago, or the server was restarted.";
constexpr std::string_view REFUSED =
    "The user refused this command. Do not retry it and do not propose a variation of it \u2014 ask the user what "
    "they want instead.";

std::unexpected<NativeError> fail(std::string_view code, std::string message) {
    return std::unexpected(NativeError::failed(std::string(code), std::move(message)));
}
std::unexpected<NativeError> invalid(std::string message) { return fail("invalid_arguments", std::move(message)); }

// A missing key, a value that is not a string and arguments that are not an object all come out as
// empty text, so callers need only test for emptiness.
std::string text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Keeps an absent field apart from an empty string, which put_file needs to notice that both
// content fields were sent.
std::optional<std::string> opt_text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
// A JSON integer of zero or more.
std::optional<std::uint64_t> count_arg(const Json& args, const char* key) {
    // A negative number or a fraction counts as absent, not as an error: with -5 the caller keeps
    // its default.
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are read first because those above the int64 maximum would not fit the
    // signed read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// Counts characters, not bytes: "é" is two bytes in UTF-8 and counts once. The loop ends only
// because each step moves forward by at least one byte.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); at += common::utf8_step(text, at).length) ++n;
    return n;
}

// White space is dropped first, so base64 wrapped over several lines is accepted.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') clean.push_back(c);
    using common::base64::Alphabet;
    using common::base64::Padding;
    // The first form that decodes wins, with the standard alphabet tried before the URL-safe one.
    // Text such as "-_8", URL-safe and unpadded, is meant for the last pair.
    for (auto [alphabet, padding] : {std::pair{Alphabet::standard, Padding::required},
                                     std::pair{Alphabet::standard, Padding::forbidden},
                                     std::pair{Alphabet::url_safe, Padding::required},
                                     std::pair{Alphabet::url_safe, Padding::forbidden}})
        if (auto bytes = common::base64::decode(clean, alphabet, padding))
            return std::string(bytes->begin(), bytes->end());
    return std::nullopt;
}

// Compares whole segments, so "/a/../b" is caught while "/a..b" and "/..." pass.
bool has_dotdot_segment(std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        // The last segment has no slash after it. Ending it at the text's size puts the next start
        // one past the size, which stops the loop.
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

Json proposed(const std::string& approval_id) {
    Json j = Json::object();
    j["status"] = "awaiting_approval";
    j["approvalId"] = approval_id;
    // A literal, not worked out from the prompt's expires_at, so it must be kept in step with the
    // approval book by hand.
    j["expiresInSeconds"] = 120;
    j["pollAfterSeconds"] = 5;
    return j;
}

}  // namespace

TerminalSettings AppTerminalEnv::allowlist() { return settings::load(*app_).terminal; }
std::expected<Target, ResolveError> AppTerminalEnv::resolve(const std::string& conn_id) {
    return terminal_conn::resolve_target(*app_, conn_id);
}
bool AppTerminalEnv::visible_tab_default() { return settings::load(*app_).terminal_visible_tab; }

std::expected<Json, NativeError> TerminalTools::call(std::string_view tool, Json args) {
    if (tool == "terminal_list_connections") return list_connections();
    if (tool == "terminal_run_command") return run_command(args);
    if (tool == "terminal_put_file") return put_file(args);
    if (tool == "terminal_command_result") return command_result(args);
    return std::unexpected(NativeError::not_ready());
}

// The allowlist is consulted before resolve, so an unlisted id never gets that far. Each refusal
// leaves an audit record with the id as the caller gave it, while lookup and resolving use the
// sanitized id.
std::expected<Target, NativeError> TerminalTools::gate(const std::string& conn_id, const std::string& what) {
    const auto allowed = terminal_allowlist::usable(env_->allowlist());
    const auto id = terminal_allowlist::sanitize_id(conn_id);
    // An id that cannot be sanitized is given the end iterator, so it leaves by the same exit as
    // an unlisted one.
    auto entry = id ? std::find_if(allowed.begin(), allowed.end(),
                                   [&](const terminal_allowlist::AllowedConnection& c) { return c.id == *id; })
                    : allowed.end();
    if (entry == allowed.end()) {
        // The name is empty because no allowlist entry matched to take it from.
        approvals_->audit_prerefusal(conn_id, "", what, Decision::not_allowed);
        return fail("connection_not_available", std::string(NOT_AVAILABLE));
    }
    // Reading *id is valid here: an entry can only have been found when id holds a value.
    auto target = env_->resolve(*id);
    if (target) return *target;
    switch (target.error()) {
    case ResolveError::VaultLocked:
        approvals_->audit_prerefusal(conn_id, entry->name, what, Decision::vault_locked);
        return fail("vault_locked", std::string(VAULT_LOCKED));
    case ResolveError::VaultUpdateRequired:
        approvals_->audit_prerefusal(conn_id, entry->name, what, Decision::vault_update_required);
        return fail("vault_update_required", std::string(VAULT_UPDATE));
    case ResolveError::Unavailable: break;
    }
    approvals_->audit_prerefusal(conn_id, entry->name, what, Decision::not_allowed);
    return fail("connection_not_available", std::string(NOT_AVAILABLE));
}

// Uses the same usable() filter as gate, and does not resolve anything, so a locked vault does not
// show up in this reply.
std::expected<Json, NativeError> TerminalTools::list_connections() {
    Json list = Json::array();
    for (const auto& c : terminal_allowlist::usable(env_->allowlist())) list.push_back({{"connId", c.id}, {"name", c.name}});
    return Json{{"connections", std::move(list)}};
}

std::expected<Json, NativeError> TerminalTools::run_command(const Json& args) {
    const std::string conn_id(common::trim_unicode_space(text_arg(args, "connId")));
    const std::string command = text_arg(args, "command");
    // Only the test uses the trimmed text; the command goes on with its white space as sent.
    if (common::trim_unicode_space(command).empty()) return invalid("command must not be empty.");
    if (char_count(command) > MAX_COMMAND_CHARS)
        return invalid("command is longer than " + std::to_string(MAX_COMMAND_CHARS) + " characters.");
    std::uint64_t timeout = DEFAULT_TIMEOUT;
    // Out-of-range values are clamped, not refused: 0 becomes 1 and 900 becomes 300, while an
    // absent or negative value leaves 30.
    if (auto v = count_arg(args, "timeoutSeconds")) timeout = *v == 0 ? 1 : std::min(*v, MAX_TIMEOUT);

    // Runs after the argument checks, so a malformed call is answered without an audit record from
    // gate.
    auto target = gate(conn_id, command);
    if (!target) return std::unexpected(target.error());
    const auto now = terminal_approval::Clock::now();
    auto prompt = approvals_->propose(conn_id, *target, command, timeout, now, env_->visible_tab_default(), std::nullopt);
    if (!prompt) {
        if (prompt.error() == ProposeError::Busy) return fail("busy", std::string(BUSY));
        return std::unexpected(NativeError::not_ready());
    }
    return proposed(prompt->approval_id);
}

std::expected<Json, NativeError> TerminalTools::put_file(const Json& args) {
    const std::string conn_id(common::trim_unicode_space(text_arg(args, "connId")));
    const std::string path(common::trim_unicode_space(text_arg(args, "path")));
    std::optional<std::uint32_t> mode;
    if (auto v = count_arg(args, "mode")) mode = static_cast<std::uint32_t>(*v & 0xffffffffu);
    const auto content = opt_text_arg(args, "content");
    const auto content_b64 = opt_text_arg(args, "contentBase64");
    // Tests presence, not length: an empty content sent along with contentBase64 is still refused.
    if (content && content_b64)
        return invalid("send either content (text) or contentBase64 (any bytes), not both.");
    std::string bytes;
    if (content) bytes = *content;
    if (content_b64) {
        auto decoded = decode_base64(*content_b64);
        if (!decoded) return invalid("contentBase64 is not valid base64.");
        bytes = std::move(*decoded);
    }
    // The emptiness test must come first, since front() on an empty string is undefined.
    if (path.empty() || path.front() != '/')
        return invalid("path must be absolute, so the card can say exactly where the file lands.");
    if (path.find('\0') != std::string::npos || has_dotdot_segment(path))
        return invalid("path must not contain .. segments.");
    // Looks at the decoded bytes, so an empty string is answered like a missing field and an empty
    // file cannot be proposed.
    if (bytes.empty())
        return invalid("send the file as content (text) or contentBase64 (any bytes); neither was present.");
    // The limit applies after decoding: 262144 bytes may arrive as 349528 base64 characters.
    if (bytes.size() > MAX_FILE_BYTES)
        return invalid("file is " + std::to_string(bytes.size()) + " bytes and the limit for one write is " +
                       std::to_string(MAX_FILE_BYTES) + ". Use a command for anything larger.");
    const std::string sha = ssh_term::sha256_hex(bytes);
    // Stands in for the command text, both in gate's audit record and in the proposal. It carries
    // the first 16 hex digits of the hash; the preview is given the whole hash.
    const std::string summary =
        "put_file " + path + " (" + std::to_string(bytes.size()) + " bytes, sha256 " + sha.substr(0, 16) + ")";

    auto target = gate(conn_id, summary);
    if (!target) return std::unexpected(target.error());
    // The preview and the hash are made from the same bytes that the proposal holds, so what is
    // shown belongs to what is filed. The full content is kept here even when the preview is cut
    // short.
    PendingFile file{path, bytes, terminal_prompt::FilePreview::of_bytes(path, bytes, sha), mode};
    const auto now = terminal_approval::Clock::now();
    auto prompt = approvals_->propose(conn_id, *target, summary, FILE_TIMEOUT, now, env_->visible_tab_default(),
                                      std::move(file));
    if (!prompt) {
        if (prompt.error() == ProposeError::Busy) return fail("busy", std::string(BUSY));
        return std::unexpected(NativeError::not_ready());
    }
    return proposed(prompt->approval_id);
}

// The id must match exactly, as it is not trimmed. The state is copied out inside the inner block,
// so the lock is already released when the output is converted and clamped.
std::expected<Json, NativeError> TerminalTools::command_result(const Json& args) {
    const std::string id = text_arg(args, "approvalId");
    State state;
    bool abandoned = false;
    {
        auto list = approvals_->entries.lock("terminal approvals");
        if (!list) return fail("not_found", std::string(NOT_FOUND));
        auto it = std::find_if((*list)->begin(), (*list)->end(),
                               [&](const terminal_approval::Entry& e) { return e.id == id; });
        if (it == (*list)->end()) return fail("not_found", std::string(NOT_FOUND));
        // Every poll counts, whatever the state. Polls 1 to 60 get an answer; the 61st removes the
        // entry and reports it abandoned, and later ones get not_found. At the suggested 5
        // seconds, 60 polls last about 300 seconds.
        if (++it->polls > MAX_POLLS) {
            (*list)->erase(it);
            abandoned = true;
        } else {
            state = it->state;
        }
    }
    if (abandoned) return Json{{"status", "failed"}, {"reason", "abandoned"}};
    switch (state.kind) {
    // Waiting and running look the same to the agent, so a pending reply does not say whether the
    // user has approved yet.
    case State::Kind::AwaitingApproval:
    case State::Kind::Running: return Json{{"status", "pending"}, {"pollAfterSeconds", 5}};
    // A refusal is returned as an error, whereas a failed run is an ordinary result with a reason.
    case State::Kind::Refused: return fail("refused", std::string(REFUSED));
    case State::Kind::Failed: return Json{{"status", "failed"}, {"reason", state.reason}};
    case State::Kind::Completed: break;
    }
    // Output may hold any bytes, but JSON text must be valid UTF-8, so both streams are converted
    // before clamping.
    const auto shown = terminal_output::clamp_result(common::utf8_lossy(state.output.stdout_text),
                                                     common::utf8_lossy(state.output.stderr_text),
                                                     state.output.truncated);
    Json j = Json::object();
    j["status"] = "completed";
    // A command that ends with a non-zero code is still "completed"; the agent has to look at this
    // field.
    j["exitCode"] = state.output.exit_code;
    j["stdout"] = shown.stdout_text;
    j["stderr"] = shown.stderr_text;
    j["outputTruncated"] = shown.truncated;
    return j;
}

}  // namespace quorvy::mcp::terminal_tools
