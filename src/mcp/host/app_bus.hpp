#pragma once
// The front-end tool bus: one tool call becomes one `mcp:request` event to the
// application's own pages, and the calling server thread waits for the page's
// `mcp_respond` or the end of its wait.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "mcp/server/native.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp {

inline constexpr std::string_view REQUEST_EVENT = "mcp:request";

// The one answer of a front-end call: a result, or an error value.
struct BusAnswer {
    bool ok = true;
    Json value;
};

// The sending end of a call's answer channel. Dropping it closes the channel,
// which ends the waiting call at once.
class AnswerSender {
public:
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<BusAnswer> answer;
        bool closed = false;
    };

    explicit AnswerSender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    AnswerSender(AnswerSender&& other) noexcept = default;
    AnswerSender& operator=(AnswerSender&& other) noexcept {
        if (this != &other) {
            close();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    ~AnswerSender() { close(); }

    void send(BusAnswer answer);

private:
    void close();
    std::shared_ptr<Slot> slot_;
};

struct PendingCall {
    AnswerSender sender;
    std::chrono::steady_clock::time_point made;
};
using PendingMap = common::Guarded<std::map<std::uint64_t, PendingCall>>;

// What a scheduling tool learns of the agent chat it acts for. The
// orchestrator's state is read through a view; with no orchestrator every
// caller is an outside client with no chat.
namespace delegation {

struct Parent {
    std::string mode;
    std::string label;
    std::optional<std::string> chat_id;
    std::optional<std::string> root_id;
};

struct Child {
    std::string task_id;
    std::string state;  // "running", ...
    std::string mode;
    std::string agent;  // the agent program's short name
    std::optional<std::string> parent_chat;
};

struct OrchestratorView {
    std::map<std::string, Parent> parents;        // session to its registered parent
    std::map<std::string, std::string> chats;     // session to the agent chat it acts for
    std::vector<Child> children;                  // delegated children
};

inline constexpr std::string_view CHILDREN_CANNOT_DELEGATE = "children_cannot_delegate";

std::expected<Parent, std::string> may_delegate(const std::optional<std::string>& session,
                                                const std::optional<std::string>& agent,
                                                const OrchestratorView& view);
std::optional<std::string> chat_of_session(const std::optional<std::string>& session, const OrchestratorView& view);
// {chat_id, max_mode, root_id}
Json context_of(const std::optional<std::string>& session, const std::optional<std::string>& agent,
                const OrchestratorView& view);

}  // namespace delegation

class AppBus final : public ToolBus {
public:
    using Orchestrator = std::function<delegation::OrchestratorView()>;
    struct Waits {
        std::chrono::milliseconds usual{8000};
        std::chrono::milliseconds long_running{50000};  // drive, drive trash, drive share, schedules
    };

    AppBus(framework::AppHandle& app, std::shared_ptr<PendingMap> pending, Orchestrator orchestrator, Waits waits);
    AppBus(framework::AppHandle& app, std::shared_ptr<PendingMap> pending)
        : AppBus(app, std::move(pending), Orchestrator{}, Waits{}) {}

    std::expected<Json, BusFailure> call_in(std::string_view tool, Json args, std::optional<std::string> agent,
                                            std::optional<std::string> session) override;

    // The wait a call of this tool gets.
    std::chrono::milliseconds wait_of(std::string_view tool) const;

private:
    framework::AppHandle& app_;
    std::shared_ptr<PendingMap> pending_;
    Orchestrator orchestrator_;
    Waits waits_;
};

// The first 16 hex digits of the SHA-256 of a session id.
std::string session_tag(std::string_view session);

// mcp_respond: delivers the page's answer to the waiting call; a late, repeated
// or unknown answer changes nothing.
std::expected<Json, std::string> respond(PendingMap& pending, std::uint64_t req_id, bool ok,
                                         std::optional<Json> result, std::optional<Json> error);

}  // namespace quorvy::mcp
