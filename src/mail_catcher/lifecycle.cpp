// Starting, stopping and reporting the catcher, and the two callbacks that
// turn stored messages and a dying listener into events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "framework/framework.hpp"
#include "mail_catcher/listener.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "mail_catcher/store.hpp"
#include "sync/db/db.hpp"

namespace quorvy::mail_catcher {

namespace {

auto log() { return common::logger("quorvy::mail_catcher"); }

// A bound, listening socket on 127.0.0.1 and the port it got, or the start's error text.
std::expected<std::pair<int, std::uint16_t>, std::string> bind_loopback(std::uint16_t port) {
    // SOCK_CLOEXEC keeps a child process that execs from inheriting the socket and holding the
    // port after a stop.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected("Could not listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    const int one = 1;
    // Lets a restart rebind while old connections linger in TIME_WAIT; a live listener still refuses.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        // close may overwrite errno, so the cause is saved first; the messages below depend on it.
        const int err = errno;
        ::close(fd);
        if (err == EADDRINUSE)
            return std::unexpected("Port " + std::to_string(port) +
                                   " is already in use (another mail catcher such as Mailpit or MailHog may be running)");
        return std::unexpected("Could not listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
    // For port 0 the kernel picks a free port, and getsockname is what reveals it. A request for
    // 2525 comes back as 2525, a request for 0 perhaps as 40123.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    return std::pair{fd, ntohs(bound.sin_port)};
}

// Hands out a share of the mutex, so the state mutex is released before a caller waits for a long
// start or stop to finish. Null means the state could not be locked.
std::shared_ptr<std::mutex> operation_lock_of(SharedState& state) {
    auto s = state->lock();
    if (!s) return nullptr;
    return (*s)->operation_lock;
}

// Stops the listener (when one runs) and waits until its port is free.
std::expected<void, std::string> stop_listener(SharedState& state) {
    // Both are moved out under the state mutex and used after it is released. join waits for the
    // exit callback, and that callback locks the state when the listener dies with an error, so
    // joining inside the block could deadlock.
    std::shared_ptr<StopSender> sender;
    std::shared_ptr<ListenerTask> task;
    {
        auto s = state->lock();
        if (!s) return std::unexpected(std::string(kStatePoisoned));
        (*s)->running = false;
        (*s)->port.reset();
        // Outdates the exit callback of the start being stopped: if that start got generation 3,
        // the state is now at 4 and a late failure from it changes nothing.
        ++(*s)->generation;
        sender = std::move((*s)->stop_sender);
        task = std::move((*s)->listener_task);
    }
    if (sender) sender->send();
    sender.reset();
    if (task) task->join();
    return {};
}

}  // namespace

// Reads the counts before locking the state, so the state mutex is not held during the query.
std::expected<Status, std::string> status_with_counts(framework::AppHandle& app, SharedState& state) {
    auto store = store_for(app, state);
    if (!store) return std::unexpected(store.error());
    std::pair<std::uint64_t, std::uint64_t> counts;
    try {
        auto db = sync_db_of(app);
        if (!db) return std::unexpected(db.error());
        auto c = (*db)->with_conn([](sync::Connection& conn) { return counts_on(conn); });
        if (!c) return std::unexpected(c.error());
        counts = *c;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("store task failed: ") + e.what());
    }
    auto s = state->lock();
    if (!s) return std::unexpected(std::string(kStatePoisoned));
    return Status{(*s)->running, (*s)->port, counts.first, counts.second, (*s)->last_error};
}

std::expected<Json, std::string> mail_catcher_status(framework::AppHandle& app, SharedState& state) {
    auto st = status_with_counts(app, state);
    if (!st) return std::unexpected(st.error());
    return to_json(*st);
}

namespace {
// Steps of a start under the operation lock; a start while running changes nothing.
std::expected<void, std::string> start_locked(framework::AppHandle& app, SharedState& state, std::uint16_t port) {
    {
        auto s = state->lock();
        if (!s) return std::unexpected(std::string(kStatePoisoned));
        if ((*s)->running) return {};
    }
    auto store = store_for(app, state);
    if (!store) return std::unexpected(store.error());
    std::uint64_t generation = 0;
    std::shared_ptr<Connections> connections;
    {
        auto s = state->lock();
        if (!s) return std::unexpected(std::string(kStatePoisoned));
        generation = ++(*s)->generation;
        (*s)->last_error.reset();
        connections = (*s)->connections;
    }
    // Holds app by reference, and copies of it run on pooled threads, so app must outlive the
    // loops and any store still in progress.
    OnMessage on_message = [&app](const Summary& summary) { app.emit("mailcatcher:message", to_json(summary)); };
    // A strong reference would make a cycle: the state owns the listener task, the task the loop,
    // and the loop this callback.
    std::weak_ptr<common::Guarded<MailCatcherState>> weak = state;
    OnExit on_exit = [&app, weak, generation](const std::optional<std::string>& error) {
        // No error text means the stop was asked for, and stop_listener has already reset the
        // state.
        if (!error) return;
        auto shared = weak.lock();
        if (!shared) return;
        Status status;
        // Declared outside the locked block so that they are destroyed after the state mutex is
        // released: dropping the sender fires the stop channel, which calls into the loop. The
        // task is dropped without a join, since join would wait for this very callback.
        std::shared_ptr<StopSender> sender;
        std::shared_ptr<ListenerTask> task;
        {
            auto s = shared->lock();
            if (!s || (*s)->generation != generation) return;
            (*s)->running = false;
            (*s)->port.reset();
            sender = std::move((*s)->stop_sender);
            task = std::move((*s)->listener_task);
            (*s)->last_error = *error;
            status = Status{false, std::nullopt, 0, 0, *error};
        }
        app.emit("mailcatcher:status", to_json(status));
    };
    // Leaves the text in last_error as well as returning it, so a later status still shows why the
    // start failed.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        if (auto s = state->lock()) (*s)->last_error = text;
        return std::unexpected(std::move(text));
    };
    auto bound = bind_loopback(port);
    if (!bound) return fail(bound.error());
    auto channel = stop_channel();
    if (!channel) {
        ::close(bound->first);
        return fail(channel.error());
    }
    auto [sender, receiver] = std::move(*channel);
    std::shared_ptr<Store> shared_store = *store;
    Deliver deliver = [shared_store](const smtp::Envelope& e) {
        return shared_store->insert(e.sender, e.recipients, e.data);
    };
    // start_on takes over the socket even when it fails, so the failure branch below does not
    // close it, unlike the one for the stop channel.
    auto task = start_on(bound->first, receiver, Limits{}, std::move(deliver), std::move(on_message),
                         std::move(on_exit), connections);
    // A listener that never started leaves the catcher stopped, its failure the last error.
    if (task->failure()) return fail("Could not listen on 127.0.0.1:" + std::to_string(port) + ": " + *task->failure());
    {
        auto s = state->lock();
        // If the state cannot be locked here, returning drops the sender, whose destructor closes
        // the new listener.
        if (!s) return std::unexpected(std::string(kStatePoisoned));
        (*s)->running = true;
        (*s)->port = bound->second;
        (*s)->stop_sender = std::move(sender);
        (*s)->listener_task = std::move(task);
    }
    log()->info("mail catcher: listening on 127.0.0.1:{}", bound->second);
    return {};
}
}  // namespace

std::expected<Json, std::string> mail_catcher_start(framework::AppHandle& app, SharedState& state, std::uint16_t port) {
    auto op = operation_lock_of(state);
    if (!op) return std::unexpected(std::string(kStatePoisoned));
    {
        std::unique_lock op_lock(*op);
        if (auto r = start_locked(app, state, port); !r) return std::unexpected(r.error());
    }
    return mail_catcher_status(app, state);
}

std::expected<Json, std::string> mail_catcher_stop(framework::AppHandle& app, SharedState& state) {
    auto op = operation_lock_of(state);
    if (!op) return std::unexpected(std::string(kStatePoisoned));
    {
        std::unique_lock op_lock(*op);
        if (auto r = stop_listener(state); !r) return std::unexpected(r.error());
    }
    log()->info("mail catcher: stopped");
    return mail_catcher_status(app, state);
}

// Stops the listener before closing connections, so no new client can slip in between. With a
// poisoned state the stop is skipped, but close_all still reaches the running loop, because
// start_on put it in connections.
void shutdown(framework::AppHandle& app) {
    auto* state = app.try_state<SharedState>();
    if (!state || !*state) return;
    std::shared_ptr<Connections> connections;
    if (auto op = operation_lock_of(*state)) {
        std::unique_lock op_lock(*op);
        (void)stop_listener(*state);
    }
    {
        auto s = (*state)->lock_ignoring_poison();
        connections = s->connections;
    }
    if (connections) connections->close_all();
}

}  // namespace quorvy::mail_catcher
