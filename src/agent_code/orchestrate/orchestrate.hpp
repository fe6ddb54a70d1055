#pragma once
// The orchestrator's shared state: the four permission modes and the clamp of
// a child's mode to its parent's, the one table of delegated children and
// registered delegating parents, the limit of running children, child ids and
// summaries, and whether an MCP caller may delegate and in whose name.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_code/agent_code.hpp"
#include "agent_code/cli/chat_cli.hpp"
#include "common/guarded.hpp"

namespace quorvy::agent_code::orchestrate {

using chat_cli::ChatCli;

// From the most restricted to the most permissive.
inline constexpr std::array<std::string_view, 4> kModes{"plan", "manual", "edits", "auto"};
inline constexpr std::size_t kMaxRunning = 3;
inline constexpr std::size_t kFinishedKept = 30;
inline constexpr std::string_view kChildSessionPrefix = "child-run:";
inline constexpr std::string_view kChildrenCannotDelegate = "children_cannot_delegate";
inline constexpr std::string_view kTooManyChildren =
    "at_most_3_children: wait for one to finish (task_result) or cancel one (task_cancel)";
inline constexpr std::string_view kDefaultClientLabel = "MCP client";

// 0 to 3; any other word ranks as "manual".
std::size_t rank(std::string_view mode);
// One of the four words; any other text is "manual".
std::string_view normalise(std::string_view mode);
// A child's mode: never more permissive than its parent's.
std::string clamp_mode(const std::optional<std::string>& requested, std::string_view parent);

// The client name each program gives in the MCP handshake.
std::string_view mcp_client_name(ChatCli kind);

struct Parent {
    std::string mode;
    std::string label;
    std::optional<std::string> chat_id;
    std::optional<std::string> root_id;

    bool operator==(const Parent&) const = default;
};

struct Child {
    std::string task_id;
    Parent parent;
    std::string model = "default";
    std::string title;
    std::string folder;
    std::string status = "running";
    // "app" or "mcp:<session key>".
    std::string owner;
    std::optional<std::string> branch;
    std::optional<std::string> process_id;
    std::optional<Json> result;
    std::string agent;
    std::string agent_label;
    std::string mode;
    bool attached = false;
    std::optional<ChatCli> cli;

    Json summary() const;
};

struct State {
    std::vector<Child> children;  // oldest start first
    std::map<std::string, Parent> parents;  // MCP session key to parent
    std::uint64_t local_running = 0;

    // Admits the child when fewer than 3 run (with the local count), then keeps
    // at most 30 ended children.
    Result<void> reserve(Child child);
    Child* get_mut(std::string_view task_id);
    std::size_t running() const;
};

namespace state {
common::Guarded<State>& S();
}

// Who calls the application's MCP endpoint.
struct McpCaller {
    std::optional<std::string> session_key;
    std::optional<std::string> client_name;
};
// (mode, kind) of each child that runs, is not attached and has a kind, in table order.
using Unattached = std::vector<std::pair<std::string, ChatCli>>;
Unattached unattached_running(const State& table);

// The parent a caller delegates as, or "children_cannot_delegate". The caller
// holds the table's lock.
Result<Parent> may_delegate(const McpCaller& caller, const std::map<std::string, Parent>& parents,
                            const Unattached& unattached);

// The chat an MCP session acts for. The caller holds the table's lock.
std::optional<std::string> chat_of_session(const std::optional<std::string>& session_key, const State& table);

// "dlg-" and 10 lowercase hex digits.
std::string new_child_id();
// 14 bytes: "dlg-" and 10 hex digits of either case.
bool valid_child_id(std::string_view text);

}  // namespace quorvy::agent_code::orchestrate
