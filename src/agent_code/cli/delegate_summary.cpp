// The summary of a one-shot run's output: the last result line of Claude
// Code's stream-JSON, or Codex's last agent message and failed turn.
#include <cmath>
#include <functional>

#include "agent_code/cli/delegate.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::delegate {

namespace {

// Keep these in lower case: they are searched for in lower-cased output, and a phrase with a
// capital would never match.
constexpr std::string_view kSignInPhrases[] = {"not logged in",      "not signed in",     "please run /login",
                                               "invalid api key",    "missing bearer",    "401 unauthorized",
                                               "not authenticated",  "authentication required"};

// Collects the lines that parse as JSON, in the order printed. Plain text and broken lines are
// dropped without an error, which also covers a last line that is only half written while the run
// goes on.
std::vector<Json> json_lines(std::string_view output) {
    std::vector<Json> values;
    while (!output.empty()) {
        const auto nl = output.find('\n');
        // Without a line feed the position is npos, and substr then takes all that is left, so an
        // unterminated last line is read too.
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = common::trim(line);
        if (line.empty() || (line.front() != '{' && line.front() != '[')) continue;
        if (auto v = common::parse_json(line)) values.push_back(std::move(*v));
    }
    return values;
}

bool has_type(const Json& v, std::string_view type) {
    if (!v.is_object()) return false;
    auto it = v.find("type");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The pointer leads into the given vector and is valid only while that vector lives unchanged;
// null means no match.
const Json* last_of(const std::vector<Json>& values, const std::function<bool(const Json&)>& wanted) {
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (wanted(*it)) return &*it;
    return nullptr;
}

// Gives a copy, or null when the value is no object or lacks the key. Lookups can thus be nested
// without checks: a missing "error" simply yields a null "message".
Json member_or_null(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? Json(nullptr) : *it;
}

}  // namespace

bool sign_in_failure(std::string_view output) {
    const std::string lower = common::ascii_lower(output);
    for (auto phrase : kSignInPhrases)
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

Json summarize(Agent agent, std::string_view output, std::optional<std::int32_t> exit_code, bool still_running) {
    const std::vector<Json> values = json_lines(output);
    Json s = Json::object();
    s["agent"] = std::string(display_name(agent));
    if (agent == Agent::ClaudeCode) {
        // The last result line wins when several were printed. Without one, "result" stays unset
        // and an ended run counts as failed.
        if (const Json* r = last_of(values, [](const Json& v) { return has_type(v, "result"); })) {
            s["result"] = member_or_null(*r, "result");
            const Json is_error = member_or_null(*r, "is_error");
            s["is_error"] = is_error.is_boolean() ? is_error.get<bool>() : false;
            const Json turns = member_or_null(*r, "num_turns");
            // A negative or non-integer count is left out instead of being passed on.
            if (turns.is_number_unsigned() || (turns.is_number_integer() && turns.get<std::int64_t>() >= 0))
                s["turns"] = turns;
            const Json cost = member_or_null(*r, "total_cost_usd");
            // Rounded to whole cents: 0.1274 becomes 12.74, then 13, then 0.13.
            if (cost.is_number()) s["cost_usd_equivalent"] = std::round(cost.get<double>() * 100.0) / 100.0;
        }
    } else {
        const Json* message = last_of(values, [](const Json& v) {
            return has_type(v, "item.completed") && has_type(member_or_null(v, "item"), "agent_message");
        });
        // Indexing a const object needs the key to exist; the search above has already proved that
        // "item" is there.
        if (message) s["result"] = member_or_null((*message)["item"], "text");
        // One failed turn anywhere marks the run as an error, even if an agent message was found
        // as well.
        if (const Json* failed = last_of(values, [](const Json& v) { return has_type(v, "turn.failed"); })) {
            s["is_error"] = true;
            s["error"] = member_or_null(member_or_null(*failed, "error"), "message");
        }
    }
    // Must come before the verdict below, since an unfinished run often has no result yet and
    // would be called failed.
    if (still_running) {
        s["status"] = "still_running";
        s["note"] = std::string(kStillRunningNote);
        return s;
    }
    const bool errored = s.contains("is_error") && s["is_error"] == true;
    // A missing exit code does not count against the run, but a nonzero one does: a result
    // together with exit code 1 is "failed".
    const bool done = s.contains("result") && !errored && (!exit_code || *exit_code == 0);
    s["status"] = done ? "done" : "failed";
    if (!done) {
        // Looked at only for failed runs, so a successful task that prints "401 unauthorized" is
        // not mistaken for a sign-in problem. It also replaces the message of a failed turn.
        if (sign_in_failure(output))
            s["error"] = std::string(agent == Agent::Codex ? kCodexNotSignedIn : kClaudeNotSignedIn);
        else if (!s.contains("error"))
            s["error"] = exec::tail(output, kErrorTailChars);
    }
    return s;
}

}  // namespace quorvy::agent_code::delegate
