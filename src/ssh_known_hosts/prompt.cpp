/*
 * Puts one host-key question to the user and blocks each asking thread until it is answered,
 * closed or out of time. Threads that ask the same question share one Pending entry, and each
 * holds its own Reply there. The first asker emits the prompt event. ssh_host_key_respond takes
 * the entry out of the map and sends the answer to its waiters, while an asker whose wait lapses
 * takes it out and closes the others. The map has its own lock, which is released before a Reply
 * is locked or an event is emitted.
 */
#include "ssh_known_hosts/prompt.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/framework.hpp"

namespace quorvy::ssh_known_hosts::prompt {
namespace {

// One waiter's one-shot reply: an answer, or closed without one.
struct Reply {
    std::mutex lock;
    std::condition_variable cv;
    std::optional<bool> answer;
    bool closed = false;

    void send(bool value) {
        std::lock_guard g(lock);
        // The first outcome stands: a later answer, or one after close, changes nothing.
        if (!answer && !closed) answer = value;
        cv.notify_all();
    }
    void close() {
        std::lock_guard g(lock);
        closed = true;
        cv.notify_all();
    }
};

// The key finds an open question again; the map's id is what the user's answer refers to.
struct Pending {
    std::string key;
    std::vector<std::shared_ptr<Reply>> waiters;
};

struct Questions {
    std::mutex lock;
    std::optional<std::map<std::uint64_t, Pending>> open;
};

Questions& questions() {
    static Questions q;
    return q;
}

// Ids start at 1, which leaves 0 free in ask to mean that no open question matched.
std::atomic<std::uint64_t> g_next_id{1};

void emit_closed(framework::AppHandle& app, std::uint64_t id) {
    common::json::Json payload = common::json::Json::object();
    payload["requestId"] = id;
    app.emit("ssh:host_key_prompt_closed", payload);
}

}  // namespace

bool ask(framework::AppHandle& app, std::string_view host, std::uint16_t port, std::string_view key_type,
         std::string_view fingerprint, std::chrono::milliseconds timeout) {
    const std::string key =
        std::string(host) + ":" + std::to_string(port) + "|" + std::string(key_type) + "|" + std::string(fingerprint);
    auto reply = std::make_shared<Reply>();
    std::uint64_t id = 0;
    bool opened = false;
    {
        auto& q = questions();
        std::lock_guard g(q.lock);
        if (!q.open) q.open.emplace();
        // A joiner adds its own reply and emits no second prompt. A thread that joins 60 seconds
        // into a 90-second question waits only the 30 that are left, because the first asker's
        // lapse closes it.
        for (auto& [rid, pending] : *q.open)
            if (pending.key == key) {
                pending.waiters.push_back(reply);
                id = rid;
                break;
            }
        if (id == 0) {
            id = g_next_id.fetch_add(1);
            q.open->emplace(id, Pending{key, {reply}});
            opened = true;
        }
    }
    // The entry is already in the map here, so even an immediate answer finds its id.
    if (opened) {
        common::json::Json payload = common::json::Json::object();
        payload["requestId"] = id;
        payload["host"] = std::string(host);
        payload["port"] = port;
        payload["keyType"] = std::string(key_type);
        payload["fingerprint"] = std::string(fingerprint);
        payload["timeoutSecs"] = 90;
        app.emit("ssh:host_key_prompt", payload);
    }
    {
        std::unique_lock g(reply->lock);
        reply->cv.wait_for(g, timeout, [&] { return reply->answer.has_value() || reply->closed; });
        if (reply->answer && *reply->answer) return true;
        if (reply->answer || reply->closed) {
            // Releases the reply before emitting, so the event does not run under its lock.
            g.unlock();
            emit_closed(app, id);
            return false;
        }
    }
    // Lapsed: the question ends for every waiter.
    std::optional<Pending> removed;
    {
        auto& q = questions();
        std::lock_guard g(q.lock);
        if (q.open) {
            auto it = q.open->find(id);
            if (it != q.open->end()) {
                removed = std::move(it->second);
                q.open->erase(it);
            }
        }
    }
    if (removed)
        for (auto& w : removed->waiters)
            if (w != reply) w->close();
    // An answer may have arrived between the wait and the removal.
    {
        std::lock_guard g(reply->lock);
        if (reply->answer && *reply->answer) return true;
    }
    emit_closed(app, id);
    return false;
}

std::expected<void, std::string> ssh_host_key_respond(std::uint64_t request_id, bool accept) {
    std::optional<Pending> pending;
    {
        auto& q = questions();
        std::lock_guard g(q.lock);
        if (!q.open) q.open.emplace();
        auto it = q.open->find(request_id);
        if (it != q.open->end()) {
            pending = std::move(it->second);
            q.open->erase(it);
        }
    }
    if (!pending) return std::unexpected(std::string(kNotFound));
    // The entry has left the map, so a second response with the same id gets kNotFound.
    for (auto& w : pending->waiters) w->send(accept);
    return {};
}

}  // namespace quorvy::ssh_known_hosts::prompt
