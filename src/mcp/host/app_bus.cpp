#include "mcp/host/app_bus.hpp"

#include "framework/app_handle.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/transport.hpp"

namespace quorvy::mcp {

namespace {

constexpr auto STALE_AFTER = std::chrono::seconds(60);

// One counter for the whole process, so an answer meant for a call that
// outlived a server restart can never reach a newer call.
common::Guarded<std::uint64_t>& request_counter() {
    static common::Guarded<std::uint64_t> counter{std::uint64_t{1}};
    return counter;
}

int mode_rank(std::string_view mode) {
    if (mode == "plan") return 0;
    if (mode == "manual") return 1;
    if (mode == "edits") return 2;
    if (mode == "auto") return 3;
    return -1;
}

}  // namespace

void AnswerSender::send(BusAnswer answer) {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->answer || slot_->closed) return;
        slot_->answer = std::move(answer);
    }
    slot_->cv.notify_all();
}

void AnswerSender::close() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->closed = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
}

namespace delegation {

std::expected<Parent, std::string> may_delegate(const std::optional<std::string>& session,
                                                const std::optional<std::string>& agent, const OrchestratorView& view) {
    const std::string label = agent && !agent->empty() ? *agent : "MCP client";
    if (session) {
        if (session->starts_with("child-run:")) return std::unexpected(std::string(CHILDREN_CANNOT_DELEGATE));
        if (auto it = view.parents.find(*session); it != view.parents.end()) return it->second;
        return Parent{"plan", label, std::nullopt, std::nullopt};
    }
    std::string mode = "edits";
    for (const auto& child : view.children) {
        if (child.state != "running") continue;
        if (agent && *agent == child.agent) return std::unexpected(std::string(CHILDREN_CANNOT_DELEGATE));
        const int rank = mode_rank(child.mode);
        if (rank >= 0 && rank < mode_rank(mode)) mode = child.mode;
    }
    return Parent{mode, label, std::nullopt, std::nullopt};
}

std::optional<std::string> chat_of_session(const std::optional<std::string>& session, const OrchestratorView& view) {
    if (!session) return std::nullopt;
    if (session->starts_with("child-run:")) {
        const std::string_view task = std::string_view(*session).substr(10);
        for (const auto& child : view.children)
            if (child.task_id == task) return child.parent_chat;
        return std::nullopt;
    }
    if (auto it = view.chats.find(*session); it != view.chats.end()) return it->second;
    return std::nullopt;
}

Json context_of(const std::optional<std::string>& session, const std::optional<std::string>& agent,
                const OrchestratorView& view) {
    auto parent = may_delegate(session, agent, view);
    auto chat = chat_of_session(session, view);
    if (!chat && parent) chat = parent->chat_id;
    Json out = Json::object();
    out["chat_id"] = chat ? Json(*chat) : Json(nullptr);
    out["max_mode"] = !parent ? "plan" : mode_rank(parent->mode) >= 0 ? parent->mode : "manual";
    out["root_id"] = parent && parent->root_id ? Json(*parent->root_id) : Json(nullptr);
    return out;
}

}  // namespace delegation

std::string session_tag(std::string_view session) { return transport::hex_of_sha256(session).substr(0, 16); }

AppBus::AppBus(framework::AppHandle& app, std::shared_ptr<PendingMap> pending, Orchestrator orchestrator, Waits waits)
    : app_(app), pending_(std::move(pending)), orchestrator_(std::move(orchestrator)), waits_(waits) {}

std::chrono::milliseconds AppBus::wait_of(std::string_view tool) const {
    using registry::Surface;
    auto found = registry::lookup(tool);
    if (!found) return waits_.usual;
    switch (found->tool->surface) {
        case Surface::Drive:
        case Surface::DriveTrash:
        case Surface::DriveShare:
        case Surface::Schedules: return waits_.long_running;
        default: return waits_.usual;
    }
}

std::expected<Json, BusFailure> AppBus::call_in(std::string_view tool, Json args, std::optional<std::string> agent,
                                                std::optional<std::string> session) {
    const BusFailure not_ready{};
    auto slot = std::make_shared<AnswerSender::Slot>();
    std::uint64_t id = 0;
    {
        auto counter = request_counter().lock("mcp request counter");
        if (!counter || !pending_) return std::unexpected(not_ready);
        id = **counter;
        ++**counter;
        auto pending = pending_->lock("mcp pending");
        if (!pending) return std::unexpected(not_ready);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(**pending, [&](const auto& entry) { return now - entry.second.made >= STALE_AFTER; });
        (*pending)->insert_or_assign(id, PendingCall{AnswerSender(slot), now});
    }

    std::optional<Json> context;
    if (tool.starts_with("schedule_"))
        context = delegation::context_of(session, agent, orchestrator_ ? orchestrator_() : delegation::OrchestratorView{});

    Json caller(nullptr);
    if (agent || session || context) {
        caller = Json::object();
        caller["agent"] = agent ? Json(*agent) : Json(nullptr);
        caller["session"] = session ? Json(session_tag(*session)) : Json(nullptr);
        if (context) caller["context"] = std::move(*context);
    }
    Json payload = Json::object();
    payload["reqId"] = id;
    payload["tool"] = std::string(tool);
    payload["args"] = std::move(args);
    payload["caller"] = std::move(caller);
    app_.emit(std::string(REQUEST_EVENT), payload);

    const auto deadline = std::chrono::steady_clock::now() + wait_of(tool);
    std::optional<BusAnswer> answer;
    {
        std::unique_lock lock(slot->mutex);
        slot->cv.wait_until(lock, deadline, [&] { return slot->answer.has_value() || slot->closed; });
        answer = std::move(slot->answer);
    }
    if (auto pending = pending_->lock("mcp pending")) (*pending)->erase(id);

    if (!answer) return std::unexpected(not_ready);
    if (answer->ok) return std::move(answer->value);
    return std::unexpected(BusFailure{std::move(answer->value)});
}

std::expected<Json, std::string> respond(PendingMap& pending, std::uint64_t req_id, bool ok, std::optional<Json> result,
                                         std::optional<Json> error) {
    std::optional<PendingCall> call;
    {
        auto locked = pending.lock("mcp pending");
        if (!locked) return std::unexpected(locked.error());
        auto it = (*locked)->find(req_id);
        if (it == (*locked)->end()) return Json(nullptr);
        call.emplace(std::move(it->second));
        (*locked)->erase(it);
    }
    if (ok) {
        call->sender.send(BusAnswer{true, result ? std::move(*result) : Json(nullptr)});
    } else {
        Json value = error ? std::move(*error) : Json::object({{"error", "tool_failed"}});
        call->sender.send(BusAnswer{false, std::move(value)});
    }
    return Json(nullptr);
}

}  // namespace quorvy::mcp
