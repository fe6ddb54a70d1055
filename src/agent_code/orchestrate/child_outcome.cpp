// A finished child's outcome: its final answer or error, read from the agent
// program's JSON lines by the rules of its kind.
#include <array>
#include <vector>

#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "common/json_budget.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::orchestrate_run {

namespace {

using chat_cli::ChatCli;

constexpr std::array<std::string_view, 8> kSignInHints{
    "not logged in",   "not signed in",     "please run /login", "invalid api key",
    "missing bearer",  "401 unauthorized",  "not authenticated", "authentication required"};

std::vector<Json> events_of(std::string_view output) {
    std::vector<Json> events;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        line = unicode::trim(line);
        if (line.empty()) continue;
        Json v = common::parse_json(line).value_or(Json(Json::value_t::discarded));
        if (!v.is_discarded()) events.push_back(std::move(v));
    }
    return events;
}

// The member when v is an object that has it; a null otherwise.
const Json& at(const Json& v, std::string_view key) {
    static const Json none;
    if (!v.is_object()) return none;
    auto it = v.find(key);
    return it == v.end() ? none : *it;
}

bool is(const Json& v, std::string_view key, std::string_view text) {
    const Json& m = at(v, key);
    return m.is_string() && m.get_ref<const std::string&>() == text;
}

template <class Pred>
const Json* last(const std::vector<Json>& events, Pred pred) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (pred(*it)) return &*it;
    return nullptr;
}

struct Found {
    std::optional<std::string> answer, error;
};

Found result_event(const std::vector<Json>& events) {
    Found f;
    const Json* e = last(events, [](const Json& v) { return is(v, "type", "result"); });
    if (!e) return f;
    if (at(*e, "is_error") == Json(true))
        f.error = final_answer(at(*e, "result")).value_or("It stopped with an error.");
    else
        f.answer = final_answer(at(*e, "result"));
    return f;
}

Found codex_rule(const std::vector<Json>& events) {
    Found f;
    if (const Json* e = last(events, [](const Json& v) {
            return is(v, "type", "item.completed") && is(at(v, "item"), "type", "agent_message");
        }))
        f.answer = final_answer(at(at(*e, "item"), "text"));
    if (const Json* e = last(events, [](const Json& v) { return is(v, "type", "turn.failed"); }))
        f.error = final_answer(at(at(*e, "error"), "message")).value_or("Codex stopped with an error.");
    return f;
}

Found copilot_rule(const std::vector<Json>& events) {
    Found f;
    if (const Json* e = last(events, [](const Json& v) { return is(v, "type", "session.error"); })) {
        f.error = final_answer(at(at(*e, "data"), "message")).value_or("Copilot stopped with an error.");
        return f;
    }
    if (const Json* e = last(events, [](const Json& v) { return is(v, "type", "session.task_complete"); }))
        if (auto summary = final_answer(at(at(*e, "data"), "summary"))) {
            f.answer = std::move(summary);
            return f;
        }
    if (const Json* e = last(events, [](const Json& v) {
            return is(v, "type", "assistant.message") && at(at(v, "data"), "parentToolCallId").is_null();
        }))
        f.answer = final_answer(at(at(*e, "data"), "content"));
    return f;
}

Found antigravity_rule(const std::vector<Json>& events) {
    Found f;
    const Json* e = last(events, [](const Json& v) { return is(v, "event", "result"); });
    if (!e) return f;
    const Json& r = at(*e, "result");
    if (is(r, "status", "SUCCESS"))
        f.answer = final_answer(at(r, "response"));
    else
        f.error = final_answer(at(r, "error")).value_or("Antigravity stopped with an error.");
    return f;
}

Found find(ChatCli kind, const std::vector<Json>& events) {
    switch (kind) {
        case ChatCli::Codex: return codex_rule(events);
        case ChatCli::Copilot: return copilot_rule(events);
        case ChatCli::Antigravity: return antigravity_rule(events);
        case ChatCli::ClaudeCode:
        case ChatCli::Cursor:
        case ChatCli::GrokCli: break;
    }
    return result_event(events);
}

std::string clip(std::string text) {
    const std::size_t chars = unicode::char_count(text);
    if (chars <= kMaxAnswerChars) return text;
    std::string out(unicode::first_chars(text, kMaxAnswerChars));
    out += "\n[… truncated: " + std::to_string(chars - kMaxAnswerChars) + " more characters …]";
    return out;
}

}  // namespace

std::optional<std::string> final_answer(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (unicode::trim(text).empty()) return std::nullopt;
    return text;
}

Json outcome(ChatCli kind, std::string_view output, std::optional<std::int32_t> exit_code, exec::Status status) {
    Json out = Json::object();
    if (status == exec::Status::Stopped) {
        out["status"] = "stopped";
        out["error"] = std::string(kCancelled);
        return out;
    }
    Found f = find(kind, events_of(output));
    if (f.answer && !f.error && (kind == ChatCli::Codex || !exit_code || *exit_code == 0)) {
        out["status"] = "done";
        out["result"] = clip(std::move(*f.answer));
        return out;
    }
    std::string error;
    const std::string lowered = common::ascii_lower(output);
    const bool sign_in = std::any_of(kSignInHints.begin(), kSignInHints.end(),
                                     [&](std::string_view hint) { return lowered.find(hint) != std::string::npos; });
    if (sign_in)
        error = std::string(chat_cli::display_name(kind)) +
                " is not signed in on this computer. Ask the user to run it once in a terminal and sign in.";
    else if (f.error)
        error = std::move(*f.error);
    else if (f.answer)
        error = std::move(*f.answer);
    else
        error = exec::tail(output, 1500);
    out["status"] = "failed";
    out["error"] = clip(std::move(error));
    return out;
}

}  // namespace quorvy::agent_code::orchestrate_run
