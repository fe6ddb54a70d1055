#pragma once
// The orchestrator's run side: the delegation event, the clock, the
// registration of running agent chats as delegating parents, the start of a
// delegated child, its watcher and outcome, and waiting, cancelling and
// listing children.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_code/processes/exec.hpp"
#include "agent_code/orchestrate/orchestrate.hpp"
#include "agent_code/orchestrate/orchestrate_context.hpp"
#include "common/json_read.hpp"
#include "common/root_id.hpp"

namespace quorvy::agent_code::orchestrate_run {

inline constexpr std::string_view kDelegationEvent = "agent-delegation";

// The child's summary with "event": phase; a failed emission is ignored.
void emit(framework::AppHandle& app, const orchestrate::Child& child, std::string_view phase);
// Milliseconds since 1970 on the system clock; 0 before it.
std::uint64_t now_ms();

// Records the parent under the MCP session key, replacing an earlier one.
void remember_parent(const std::string& session_key, orchestrate::Parent parent);
// Forgets the key's attended screenshot turn, then its parent.
void forget_parent(const std::string& session_key);
// Does what forget_parent does once the chat's process has ended; returns at once.
void forget_parent_when_done(std::string session_key, exec::Handle proc);

// ---- delegation start ----------------------------------------------------------------

inline constexpr std::string_view kBadAgent = "bad_agent";
inline constexpr std::string_view kUnknownAgent = "unknown_agent";
inline constexpr std::string_view kBadModel = "bad_model";
inline constexpr std::string_view kBadTask = "task is required (at most 20000 characters)";
inline constexpr std::string_view kFolderRequired = "folder_required: name a project folder (code root id)";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kUnknownTask = "unknown_task";
inline constexpr std::string_view kCopilotReadOnly =
    "GitHub Copilot cannot run read-only as a sub-agent (its piped run allows every tool of its own MCP servers). "
    "Use another agent, or a chat in Accept edits or Auto.";
inline constexpr std::size_t kMaxTaskChars = 20000;
inline constexpr std::size_t kTitleChars = 60;
inline constexpr std::size_t kDefaultExcerptChars = 64000;

// A delegation request; all but task and agent optional.
struct Request {
    std::string task;
    std::string agent;
    std::optional<std::string> model, mode;
    std::optional<common::RootId> folder;  // a code root by id or name
    std::optional<bool> worktree;
    std::optional<std::string> title, context;
    std::optional<std::vector<orchestrate_context::Turn>> turns;
    std::optional<std::string> brief;
    std::optional<std::uint64_t> budget_tokens;
    std::optional<std::string> browser_owner;
};
// The snake_case request object; unknown keys ignored, null is absent.
Result<Request> request_from_json(const Json& value);

// The trimmed title when not blank, else the trimmed task's first line; at most 60 characters.
std::string title_of(const Request& request);
// 4 x budget_tokens held to 2000..32000 tokens, else 64000 characters.
std::size_t excerpt_chars(std::optional<std::uint64_t> budget_tokens);

// Starts a delegated child and answers its summary (status "running"), an
// "unavailable" object, or the refusal. owner: "app" or "mcp:<session key>".
Result<Json> start(framework::AppHandle& app, orchestrate::Parent parent, Request request,
                   const std::string& owner);

namespace test_hooks {
// Tests only: runs in a child's start between the launch and the table check.
void set_after_launch(std::function<void(const std::string& task_id)> hook);
}  // namespace test_hooks

// ---- the child watcher and outcome ---------------------------------------------------------

inline constexpr std::string_view kCancelled = "Cancelled before it finished.";
inline constexpr std::size_t kMaxAnswerChars = 200000;
inline constexpr std::string_view kRemovedNote = "removed: the child changed nothing";

// Follows the child's process until it ends, then settles the child; returns at once.
void watch(framework::AppHandle& app, std::string task_id, chat_cli::ChatCli kind, exec::Handle proc);
// {status, result | error} read from a finished run's output by the kind's rules.
Json outcome(chat_cli::ChatCli kind, std::string_view output, std::optional<std::int32_t> exit_code,
             exec::Status status);
// The untrimmed string when it is not blank after trimming.
std::optional<std::string> final_answer(const Json& value);

// The watcher's poll of the child's process.
struct WatchTiming {
    std::chrono::milliseconds poll{700};
};
WatchTiming watch_timing();
void set_watch_timing(const WatchTiming& t);
// Exit: every watcher ends at once without settling its child, and is joined.
void finish_watchers();

// ---- waiting, cancelling and listing -----------------------------------------------------

// The summary once the task no longer runs or the time is over; a summary
// still running carries "next". Fails with "unknown_task".
Result<Json> wait(std::string_view task_id, std::chrono::seconds timeout, std::string_view owner);
// Stops a running task's process and marks it "stopped"; a task not running
// is answered unchanged. Fails with "unknown_task" or the stop's message.
Result<Json> cancel(framework::AppHandle& app, std::string_view task_id, std::string_view owner);
// Cancels every running child, ignoring every answer.
void cancel_all(framework::AppHandle& app);
// Cancels the chat's running children and forgets its saved context; how many ran.
std::size_t chat_deleted(framework::AppHandle& app, std::string_view chat_id);
// Every child's summary in table order.
Json list();

}  // namespace quorvy::agent_code::orchestrate_run

template <>
struct quorvy::common::FromJson<quorvy::agent_code::orchestrate_run::Request> {
    static constexpr std::string_view expecting = "struct DelegationRequest";
    static Result<quorvy::agent_code::orchestrate_run::Request> read(const Json& v) {
        return quorvy::agent_code::orchestrate_run::request_from_json(v);
    }
};
