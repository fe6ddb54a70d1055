/*
 * Stops a running statement by asking the database servers first and raising the local stop
 * request when none of them takes the cancel. Engines register their cancel functions in a shared
 * table, and each stop works on a copy of it. The statement's backend handle shows whether it
 * still runs: once the lookup no longer answers the same handle, the statement counts as ended.
 */
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "command/command_table.hpp"
#include "db_common/db_common.hpp"
#include "db_common/statement_clock.hpp"

namespace quorvy::db_common {
namespace {

struct Cancels {
    std::mutex mutex;
    std::array<ServerCancel, 2> by_engine;  // PostgreSQL first, then MySQL
};

Cancels& cancels() {
    static Cancels c;
    return c;
}

// Copied out so that the mutex is free while a cancel function runs, however long it takes.
std::array<ServerCancel, 2> server_cancels() {
    std::lock_guard lock(cancels().mutex);
    return cancels().by_engine;
}

// Whether the statement of `handle` ended (its backend record went) within `grace`.
bool ended_within(std::string_view extension_id, std::string_view query_id, const cancel::BackendHandle& handle,
                  std::chrono::milliseconds grace) {
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        // Looked at before the time, so even a grace of zero gets one look.
        if (cancel::backend_for(extension_id, query_id) != handle) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::expected<bool, std::string> db_stop_query(std::string extension_id, std::string query_id) {
    return stop_query(extension_id, query_id);
}

}  // namespace

void set_server_cancel(Engine engine, ServerCancel cancel) {
    std::lock_guard lock(cancels().mutex);
    // The enum's value is the slot, so it must be 0 or 1.
    cancels().by_engine[static_cast<std::size_t>(engine)] = std::move(cancel);
}

bool cancel_on_server(std::string_view extension_id, const cancel::BackendHandle& handle) {
    // A cancel function that fails or answers false only passes the handle to the next one; its
    // error text is dropped.
    for (const auto& server_cancel : server_cancels())
        if (server_cancel)
            if (auto cancelled = server_cancel(extension_id, handle); cancelled && *cancelled) return true;
    return false;
}

bool stop_query(std::string_view extension_id, std::string_view query_id) {
    const auto engines = server_cancels();
    for (const auto& server_cancel : engines) {
        if (!server_cancel) continue;
        // Looked up again for each engine, since the statement may have ended while the previous
        // server was asked.
        auto handle = cancel::backend_for(extension_id, query_id);
        if (!handle) break;
        if (auto cancelled = server_cancel(extension_id, *handle); cancelled && *cancelled) {
            // A server that accepts the cancel and goes on does not keep the
            // statement: past the grace it is ended here, its connection closed.
            if (!ended_within(extension_id, query_id, *handle, kStopGrace)) {
                cancel::request_stop(extension_id, query_id);
                // The result is ignored because the server did accept the cancel. The two waits
                // together can take about 4 s, twice the 2000 ms grace.
                ended_within(extension_id, query_id, *handle, kStopGrace);
            }
            return true;
        }
    }
    return cancel::request_stop(extension_id, query_id);
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("db_stop_query", &db_stop_query, {"extensionId", "queryId"});
}

}  // namespace quorvy::db_common
