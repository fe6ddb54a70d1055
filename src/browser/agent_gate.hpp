#pragma once
// The approval gate of the agent browsers: before an agent acts on a page the
// browser tools ask here whether its owner may act on that host. Answers come
// from the gate's own tables where they can (paused, in-app agent, auto-allow
// window, remembered approval); otherwise the question goes to the main window
// and the asking thread waits for the user. Nothing here is stored on disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "browser/owner.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::browser::agent {

using owner::Owner;
using Json = common::json::Json;

inline constexpr std::string_view kAskEvent = "browser-agent-ask";
inline constexpr std::string_view kAskClosedEvent = "browser-agent-ask-closed";
inline constexpr std::string_view kActivityEvent = "browser-agent-activity";

enum class AskOutcome { Refused = 0, Timeout = 1, Stopped = 2, Allowed = 3 };
std::string_view outcome_text(AskOutcome outcome);

// The sending and receiving ends of one question's yes/no answer. A sender
// dropped without an answer ends the wait at once.
class Reply {
public:
    // True when the answer reached an asker that still waits.
    bool send(bool allow);
    void close();
    // The answer, or none when the wait ran out or the sender went away.
    std::optional<bool> wait(std::chrono::milliseconds wait);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<bool> answer_;
    bool listening_ = true;
    bool closed_ = false;
};

class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
    ReplySender(ReplySender&&) = default;
    ReplySender& operator=(ReplySender&&) = default;
    ~ReplySender() {
        if (reply_) reply_->close();
    }
    bool send(bool allow) {
        auto reply = std::move(reply_);
        return reply && reply->send(allow);
    }

private:
    std::shared_ptr<Reply> reply_;
};

struct PendingAsk {
    std::string owner_key;
    ReplySender reply;
};

// How long a question waits for its answer.
struct Waits {
    std::chrono::milliseconds chat{std::chrono::seconds(120)};
    std::chrono::milliseconds run{std::chrono::seconds(1800)};
};

class AgentGate {
public:
    bool is_approved(const std::string& owner_key, const std::string& host);
    // Registers the question, shows it through the callback, waits. Never Stopped.
    AskOutcome ask_raw(const std::string& owner_key, const std::string& host, bool remember,
                       std::chrono::milliseconds wait, const std::function<void(const std::string& id)>& show);
    bool respond(const std::string& id, bool allow);
    // One owner's approvals and questions, or everybody's.
    void stop(const std::optional<std::string>& owner_key);
    void set_paused(const std::string& owner_key, bool on);
    bool is_paused(const std::string& owner_key);

    // The wait of a question of this owner: 1800 s for runs, 120 s otherwise.
    std::chrono::milliseconds wait_for(const Owner& owner);
    // Tests shorten the waits.
    void set_waits(Waits waits);

private:
    // Removes the questions of one owner (or all) and answers each no.
    void refuse_waiting(const std::optional<std::string>& owner_key);

    common::Guarded<std::unordered_set<std::string>> approvals_;
    common::Guarded<std::unordered_map<std::string, PendingAsk>> waiting_;
    common::Guarded<std::unordered_set<std::string>> paused_;
    std::mutex waits_mutex_;
    Waits waits_;
};

// The one process-wide gate.
AgentGate& GATE();

// ---- auto-allow windows -------------------------------------------------------------

inline constexpr std::uint64_t kMaxAutoSeconds = 3600;
bool auto_allowed(const std::string& owner_key);
// 0 removes the window; otherwise it ends min(seconds, 3600) s from now.
void set_auto(const std::string& owner_key, std::uint64_t seconds);
void clear_auto();
// When the owner's window ends, or none.
std::optional<std::uint64_t> auto_until(const std::string& owner_key);

// ---- asking -------------------------------------------------------------------------

struct FileNamed {
    std::string path;
    std::uint64_t size = 0;
};
struct EachTimeOptions {
    std::optional<FileNamed> file;
    bool remote_check = false;
};

// Both take the owner from the calling thread's caller and block while a
// question is shown: call them from blocking threads only.
AskOutcome ask_user(framework::AppHandle& app, const std::string& host, const std::string& action,
                    const std::string& detail);
// Asks every time: no approval, auto-allow window or in-app agent skips it.
AskOutcome ask_user_each_time_with(framework::AppHandle& app, const std::string& host, const std::string& action,
                                   const std::string& detail, const EachTimeOptions& options);

// May this owner's pages open popups to the host? Never asks.
bool may_open_popup(const Owner& owner, const std::string& host);

// ---- tool calls on behalf of an owner -------------------------------------------------

struct ToolError {
    std::string code;
    std::string message;
};
using ToolResult = std::expected<Json, ToolError>;
// The browser tools and the screenshot tool. Until they are installed every
// call answers "not_ready".
struct Tools {
    std::function<ToolResult(framework::AppHandle& app, const std::string& tool, const Json& args,
                             const Owner& caller)>
        call_as;
    std::function<ToolResult(framework::AppHandle& app, const Json& args, bool caller_is_user)> screenshot;
};
void set_tools(Tools tools);
inline constexpr std::string_view kNotReady = "not_ready";
inline constexpr std::string_view kNotAvailable = "the Browser is not available";

bool in_app_agent();
ToolResult with_caller(const Owner& owner, framework::AppHandle& app, const std::string& tool, const Json& args);
// The in-app agent's call: remembered-kind questions pass without asking.
std::expected<Json, std::string> as_in_app_agent(framework::AppHandle& app, const std::string& tool,
                                                 const Json& args, const Owner& owner);

std::expected<Owner, std::string> owner_arg(const std::optional<std::string>& text);

}  // namespace quorvy::browser::agent
