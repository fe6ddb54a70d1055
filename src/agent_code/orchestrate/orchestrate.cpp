/*
 * Keeps the table of delegated children and decides which callers may add to it and with what
 * rights. Modes are compared by their position in kModes, so both the clamp and the answer to a
 * caller depend on that order. The State methods and the functions given a table take no lock
 * themselves: the caller locks state::S() and keeps it locked while using a returned pointer. A
 * session key leads either to a registered parent or, through its prefix, to a child, which may
 * not delegate further but still maps to its parent's chat.
 */
#include "agent_code/orchestrate/orchestrate.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvy::agent_code::orchestrate {

std::size_t rank(std::string_view mode) {
    for (std::size_t i = 0; i < kModes.size(); ++i)
        if (kModes[i] == mode) return i;
    return 1;
}

std::string_view normalise(std::string_view mode) { return kModes[rank(mode)]; }

// No request means the parent's own mode. Under "edits" (rank 2), "auto" (3) is cut to "edits" and
// "plan" (0) stays; an unknown word ranks 1 and becomes "manual".
std::string clamp_mode(const std::optional<std::string>& requested, std::string_view parent) {
    const std::string_view p = normalise(parent);
    if (!requested || requested->empty()) return std::string(p);
    const std::string_view r = normalise(*requested);
    return std::string(rank(*requested) > rank(p) ? p : r);
}

std::string_view mcp_client_name(ChatCli kind) {
    switch (kind) {
        case ChatCli::ClaudeCode: return "claude";
        case ChatCli::Codex: return "codex";
        case ChatCli::Cursor: return "cursor";
        case ChatCli::GrokCli: return "grok";
        case ChatCli::Copilot: return "copilot";
        case ChatCli::Antigravity: return "gemini";
    }
    // Reached only for a value outside the enum. may_delegate compares against non-empty names, so
    // this matches no caller.
    return "";
}

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Absent values are written as null, not left out, so the set of keys is the same for every child.
Json Child::summary() const {
    Json s = Json::object();
    s["task_id"] = task_id;
    s["agent"] = agent;
    s["agent_label"] = agent_label;
    s["model"] = model;
    s["mode"] = mode;
    s["title"] = title;
    s["folder"] = folder;
    s["branch"] = optional_text(branch);
    s["status"] = status;
    s["parent_chat_id"] = optional_text(parent.chat_id);
    s["process_id"] = optional_text(process_id);
    s["result"] = result ? *result : Json(nullptr);
    return s;
}

std::size_t State::running() const {
    return static_cast<std::size_t>(
        std::count_if(children.begin(), children.end(), [](const Child& c) { return c.status == "running"; }));
}

Result<void> State::reserve(Child child) {
    // Local runs share the limit: two running children and one local run already refuse a new
    // child.
    if (running() + local_running >= kMaxRunning) return std::unexpected(std::string(kTooManyChildren));
    children.push_back(std::move(child));
    std::size_t finished = children.size() - running();
    if (finished <= kFinishedKept) return {};
    std::size_t drop = finished - kFinishedKept;
    // Walks from the front, so the oldest ended children go first and running ones are skipped. If
    // 33 have ended, drop starts at 3 and 30 remain. The counter is captured by reference because
    // the algorithm may copy the predicate, and the copies must share it.
    std::erase_if(children, [&drop](const Child& c) {
        if (drop == 0 || c.status == "running") return false;
        --drop;
        return true;
    });
    return {};
}

// The pointer is valid until the vector next changes, as reserve can both reallocate and erase.
Child* State::get_mut(std::string_view task_id) {
    for (auto& c : children)
        if (c.task_id == task_id) return &c;
    return nullptr;
}

namespace state {
common::Guarded<State>& S() {
    static common::Guarded<State> s;
    return s;
}
}  // namespace state

Unattached unattached_running(const State& table) {
    Unattached out;
    for (const auto& c : table.children)
        if (c.status == "running" && !c.attached && c.cli) out.emplace_back(c.mode, *c.cli);
    return out;
}

Result<Parent> may_delegate(const McpCaller& caller, const std::map<std::string, Parent>& parents,
                            const Unattached& unattached) {
    const bool named = caller.client_name && !caller.client_name->empty();
    const std::string label = named ? *caller.client_name : std::string(kDefaultClientLabel);
    if (caller.session_key) {
        const std::string& key = *caller.session_key;
        if (key.starts_with(kChildSessionPrefix)) return std::unexpected(std::string(kChildrenCannotDelegate));
        if (auto it = parents.find(key); it != parents.end()) return it->second;
        // A key that is not registered gets the most restricted mode and no root, so start then
        // requires a folder in the request.
        return Parent{"plan", label, std::nullopt, std::nullopt};
    }
    // Without a session key, a name equal to that of a running unattached child's program may be
    // that child calling, so it is refused.
    if (named)
        for (const auto& [mode, kind] : unattached)
            if (*caller.client_name == mcp_client_name(kind))
                return std::unexpected(std::string(kChildrenCannotDelegate));
    std::string mode = "edits";
    // Starts at "edits" and can only go down: unattached children in "auto" and "manual" give
    // "edits", then "manual".
    for (const auto& [child_mode, kind] : unattached) mode = clamp_mode(child_mode, mode);
    return Parent{mode, label, std::nullopt, std::nullopt};
}

std::optional<std::string> chat_of_session(const std::optional<std::string>& session_key, const State& table) {
    if (!session_key) return std::nullopt;
    const std::string& key = *session_key;
    if (key.starts_with(kChildSessionPrefix)) {
        // A child acts for the chat that delegated it, so the answer is the parent's chat, which
        // may itself be absent.
        const std::string_view task = std::string_view(key).substr(kChildSessionPrefix.size());
        for (const auto& c : table.children)
            if (c.task_id == task) return c.parent.chat_id;
        return std::nullopt;
    }
    if (auto it = table.parents.find(key); it != table.parents.end()) return it->second.chat_id;
    return std::nullopt;
}

std::string new_child_id() {
    auto uuid = common::uuid_v4();
    std::string hex;
    if (uuid)
        for (char c : *uuid)
            if (c != '-') hex.push_back(common::ascii_lower(c));
    // A UUID has 32 hex digits without its dashes; the first 10 are kept.
    hex.resize(10, '0');
    return "dlg-" + hex.substr(0, 10);
}

bool valid_child_id(std::string_view text) {
    // The length is checked first, which keeps begin() + 4 within the text.
    if (text.size() != 14 || !text.starts_with("dlg-")) return false;
    return std::all_of(text.begin() + 4, text.end(), [](char c) { return common::hex_value(c) >= 0; });
}

}  // namespace quorvy::agent_code::orchestrate
