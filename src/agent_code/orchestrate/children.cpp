// Waiting for, cancelling and listing delegated children, each seen only by
// the owner key that started it (the front end's "app" sees all).
#include <thread>

#include "agent_code/orchestrate/orchestrate_run.hpp"

namespace quorvy::agent_code::orchestrate_run {

namespace {

using namespace std::chrono_literals;

// A child's end is noticed by wait up to about this much later.
constexpr auto kWaitPoll = 400ms;

// The pointer leads into the table's vector, so it may be used only while the caller holds the
// lock. A wrong owner gets the same null as an unknown id, and so the callers answer both with the
// same error.
orchestrate::Child* find_seen(orchestrate::State& table, std::string_view task_id, std::string_view owner) {
    for (auto& c : table.children)
        if (c.task_id == task_id && (owner == "app" || c.owner == owner)) return &c;
    return nullptr;
}

Json cancel_result() {
    Json r = Json::object();
    r["status"] = "stopped";
    r["error"] = std::string(kCancelled);
    return r;
}

// Without a chat id every running child matches; with one, a child whose parent has no chat does
// not. The ids are copied out because cancel takes the table's lock itself.
std::vector<std::string> running_ids(const std::optional<std::string>& of_chat) {
    std::vector<std::string> ids;
    auto table = orchestrate::state::S().lock_ignoring_poison();
    for (const auto& c : table->children)
        if (c.status == "running" && (!of_chat || c.parent.chat_id == of_chat)) ids.push_back(c.task_id);
    return ids;
}

}  // namespace

// The table is checked before the first sleep, so a timeout of 0 returns the present summary at
// once. The deadline is tested once per pass: a timeout of 1 s is looked at near 0, 400, 800 and
// 1200 ms and ends at the last of these.
Result<Json> wait(std::string_view task_id, std::chrono::seconds timeout, std::string_view owner) {
    if (!orchestrate::valid_child_id(task_id)) return std::unexpected(std::string(kUnknownTask));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            auto table = orchestrate::state::S().lock_ignoring_poison();
            orchestrate::Child* c = find_seen(*table, task_id, owner);
            if (!c) return std::unexpected(std::string(kUnknownTask));
            if (c->status != "running" || std::chrono::steady_clock::now() >= deadline) {
                Json s = c->summary();
                if (c->status == "running")
                    s["next"] = "Still working. Call task_result with task_id " + c->task_id +
                                " again (wait_s up to 50); do not redo its work meanwhile.";
                return s;
            }
        }
        std::this_thread::sleep_for(kWaitPoll);
    }
}

Result<Json> cancel(framework::AppHandle& app, std::string_view task_id, std::string_view owner) {
    if (!orchestrate::valid_child_id(task_id)) return std::unexpected(std::string(kUnknownTask));
    std::optional<std::string> process_id;
    {
        auto table = orchestrate::state::S().lock_ignoring_poison();
        orchestrate::Child* c = find_seen(*table, task_id, owner);
        if (!c) return std::unexpected(std::string(kUnknownTask));
        // Cancelling a child that has already ended succeeds and leaves its result alone.
        if (c->status != "running") return c->summary();
        process_id = c->process_id;
    }
    // The process is stopped without the table's lock. No process id means that start has not yet
    // recorded one; the "stopped" status set below then tells start to end the program itself.
    if (process_id)
        if (auto stopped = exec::stop(&app, *process_id); !stopped) return std::unexpected(stopped.error());
    auto table = orchestrate::state::S().lock_ignoring_poison();
    orchestrate::Child* c = table->get_mut(task_id);
    if (!c) return std::unexpected(std::string(kUnknownTask));
    // The watcher may have settled the child while the process was being stopped. Its result then
    // stands, and no event is sent from here.
    if (c->status == "running") {
        c->status = "stopped";
        c->result = cancel_result();
        emit(app, *c, "ended");
    }
    return c->summary();
}

// The owner "app" passes the check in find_seen for any child. Each result is dropped, so one
// failed stop does not keep the rest from being cancelled.
void cancel_all(framework::AppHandle& app) {
    for (const auto& id : running_ids(std::nullopt)) (void)cancel(app, id, "app");
}

// Returns how many children were found running, not how many were stopped. The saved context is
// forgotten even when there were none.
std::size_t chat_deleted(framework::AppHandle& app, std::string_view chat_id) {
    const auto ids = running_ids(std::string(chat_id));
    for (const auto& id : ids) (void)cancel(app, id, "app");
    orchestrate_context::forget(std::string(chat_id));
    return ids.size();
}

Json list() {
    Json out = Json::array();
    auto table = orchestrate::state::S().lock_ignoring_poison();
    for (const auto& c : table->children) out.push_back(c.summary());
    return out;
}

}  // namespace quorvy::agent_code::orchestrate_run
