#pragma once
// What the front end hands over of each delegating chat (its messages and the
// project brief), kept in memory, and the child's first prompt built from it.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_code/agent_code.hpp"
#include "common/guarded.hpp"
#include "common/json_read.hpp"

namespace quorvy::agent_code::orchestrate_context {

inline constexpr std::size_t kMaxSavedBytes = 400000;
inline constexpr std::size_t kMaxChats = 50;  // one more arriving empties the map
inline constexpr std::size_t kBriefChars = 12000;
inline constexpr std::size_t kContextChars = 8000;
inline constexpr std::string_view kBadChatId = "bad_chat_id";
inline constexpr std::string_view kRules =
    "You are a sub-agent: another coding agent (the parent) handed you ONE piece of work. Do it yourself, in this "
    "folder, then stop. Do NOT start sub-agents, delegate, or hand work to other agents (Quorvy refuses "
    "delegate_task for you). Do not commit, push, merge or deploy, and do not update the project state, boards or "
    "work notes: the parent does. Keep to the task: when something outside it looks wrong, say so in your answer "
    "instead of fixing it. Finish with a short final answer: what you did, which files changed, how you checked "
    "it, and anything left open. That answer is all the parent receives.";

struct Turn {
    std::string role;  // "user", or anything else for the agent
    std::string text;
};

// An object {role, text} (other keys ignored) or a two-element array.
Result<Turn> turn_from_json(const Json& value);

struct Saved {
    std::vector<Turn> turns;
    std::optional<std::string> brief;
};

namespace saved {
common::Guarded<std::map<std::string, Saved>>& S();
}

// 1 to 80 bytes of [A-Za-z0-9._:-].
bool valid_chat_id(std::string_view id);
// Drops the oldest turns after the first user message until the texts fit 400000 bytes.
void trim_turns(std::vector<Turn>& turns);

void remember(const std::string& chat_id, std::vector<Turn> turns, std::optional<std::string> brief);
void forget(const std::string& chat_id);
Saved recall(const std::string& chat_id);

// Characters are code points.
std::string clip(std::string_view text, std::size_t max);
std::string line(const Turn& turn, std::size_t max);
std::string slice(const std::vector<Turn>& turns, std::size_t budget);
std::string child_prompt(std::string_view task, std::string_view parent_label, const std::optional<std::string>& brief,
                         const std::optional<std::string>& context, std::string_view excerpt);

}  // namespace quorvy::agent_code::orchestrate_context

template <>
struct quorvy::common::FromJson<quorvy::agent_code::orchestrate_context::Turn> {
    static constexpr std::string_view expecting = "a turn";
    static Result<quorvy::agent_code::orchestrate_context::Turn> read(const Json& v) {
        return quorvy::agent_code::orchestrate_context::turn_from_json(v);
    }
};
