// The connection health watch: the "ftp-health" thread probes idle sessions
// every 20 seconds, and ftp_check probes one on demand.
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "ftp/external.hpp"
#include "ftp/health.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"

namespace quorvy::ftp::health {
namespace {

auto log() {
    static auto logger = common::logger("quorvy::ftp::health");
    return logger;
}

constexpr auto kPeriod = std::chrono::seconds(20);

// The handle events go through; emit_lost holds the lock while it emits, so
// shutdown() knows no event is on its way once it has cleared the slot.
struct AppSlot {
    // Recursive, so that code run by emit on the same thread can call watch() or forget_app()
    // without deadlocking on it.
    std::recursive_mutex lock;
    framework::AppHandle* app = nullptr;
};
AppSlot& app_slot() {
    static AppSlot slot;
    return slot;
}

std::once_flag& started_flag() {
    static std::once_flag flag;
    return flag;
}
std::atomic<bool>& started_mark() {
    static std::atomic<bool> mark{false};
    return mark;
}

[[noreturn]] void watch_loop() {
    for (;;) {
        // The sleep comes first and the passes don't overlap: a pass that takes 10 seconds puts
        // the next one 30 seconds after its own start.
        std::this_thread::sleep_for(kPeriod);
        sweep([](const std::string& id, const std::string& reason) { emit_lost(id, reason); });
    }
}

}  // namespace

void watch(framework::AppHandle& app) {
    {
        std::lock_guard g(app_slot().lock);
        // The first handle stays until forget_app() clears the slot; later calls don't replace it.
        if (!app_slot().app) app_slot().app = &app;
    }
    std::call_once(started_flag(), [] {
        started_mark() = true;
        try {
            std::thread thread(watch_loop);
            ::pthread_setname_np(thread.native_handle(), "ftp-health");
            thread.detach();
        } catch (const std::system_error& e) {
            // Catching here lets call_once finish normally, so a failed start is logged once and
            // not tried again.
            log()->warn("ftp: could not start the connection watcher: {}", e.what());
        }
    });
}

bool started() { return started_mark().load(); }

void forget_app() {
    std::lock_guard g(app_slot().lock);
    app_slot().app = nullptr;
}

std::optional<std::string> probe(FtpSession& session) {
    if (auto* sftp = std::get_if<SftpConn>(&session.conn)) {
        // A session already known to be broken is answered without a round trip; otherwise
        // resolving "." makes the server reply.
        if (auto broken = sftp_broken(*sftp)) return broken;
        if (!sftp_realpath(*sftp, ".")) return sftp_error(*sftp);
        return std::nullopt;
    }
    FtpControl& control = *std::get<FtpConn>(session.conn).control;
    const auto before = control.read_timeout();
    control.set_read_timeout(std::chrono::seconds(10));
    auto reply = control.expect("NOOP", {200});
    // Restored before the reply is looked at, so the session gets its own timeout back on failure
    // too.
    control.set_read_timeout(before);
    if (!reply) return reply.error();
    return std::nullopt;
}

bool drop_if_current(const std::string& conn_id, const SessionEntry& entry) {
    // If the id was reconnected while the old entry was being probed, the new session, its host
    // record and its transfers stay, and false tells the caller to report nothing.
    if (!remove_if_current(conn_id, entry)) return false;
    forget_sftp_host(conn_id);
    sweep_transfers(conn_id);
    return true;
}

void emit_lost(const std::string& conn_id, const std::string& reason) {
    log()->info("ftp: connection {} lost: {}", conn_id, reason);
    std::lock_guard g(app_slot().lock);
    if (!app_slot().app) return;
    Json payload = Json::object();
    payload["connId"] = conn_id;
    payload["reason"] = reason;
    try {
        app_slot().app->emit("ftp:connection_lost", payload);
    } catch (...) {
        // A failed emission does not undo the removal.
    }
}

void sweep(const std::function<void(const std::string&, const std::string&)>& lost) {
    for (auto& [id, entry] : session_snapshot()) {
        std::optional<std::string> reason;
        {
            auto lock = try_lock_session(entry);
            // An empty result means the session is in use, so it waits for a later pass; a result
            // holding an error counts as a loss, with that error as the reason.
            if (!lock) continue;
            reason = *lock ? probe(***lock) : std::optional<std::string>(lock->error());
        }
        // Runs after the block has released the session, so the callback isn't called with it
        // held.
        if (reason && drop_if_current(id, entry)) lost(id, *reason);
    }
}

bool check(const std::string& conn_id, const SessionEntry& entry) {
    std::optional<std::string> reason;
    {
        auto lock = lock_session(entry);
        reason = lock ? probe(**lock) : std::optional<std::string>(lock.error());
    }
    if (!reason) return true;
    // When another thread has already removed the entry, the event isn't sent again, but the
    // answer is still false.
    if (drop_if_current(conn_id, entry)) emit_lost(conn_id, *reason);
    return false;
}

}  // namespace quorvy::ftp::health

namespace quorvy::ftp {

void shutdown() {
    // The order matters: the edit watchers upload through sessions, so they end first, and the
    // handle goes last so that losses until then can still be emitted.
    external::shutdown();
    disconnect_all();
    health::forget_app();
}

}  // namespace quorvy::ftp
