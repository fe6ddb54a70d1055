/*
 * Keeps the MySQL connection pools, filed by extension and connection id, and exposes connecting,
 * disconnecting, pinging and querying as commands. Connecting builds a driver, then a pool, and
 * files it in one shared registry, where later calls look it up by the same two ids. A running
 * statement is stopped from a second connection with KILL QUERY, both for cancel requests and
 * through the hook given to the registry. The ping runs under a deadline and can be interrupted
 * while it waits for a connection as well as while its statement runs.
 */
#include <mysql.h>

#include "command/command_table.hpp"
#include "framework/app_handle.hpp"
#include "db_common/pool_registry.hpp"
#include "db_common/query_commands.hpp"
#include "db_mysql/db_mysql.hpp"

namespace quorvy::db_mysql {
namespace {

constexpr std::string_view kNotConnected = "Not connected";
constexpr std::uint64_t kPingTimeoutMs = 10'000;
// Replaces the longer timeout message of the cancel layer in what ping returns.
constexpr std::string_view kPingTimedOut = "timed out";

// Built on first use, which C++ makes thread-safe for a local static. The registry receives
// stop_running as its hook for ending statements that still run on a pool.
db_common::PoolRegistry<PoolHandle>& db_pools() {
    static db_common::PoolRegistry<PoolHandle> pools(&stop_running);
    return pools;
}

// Fills in the source of TLS files, which needs the app's paths; db_mysql_connect has no app
// handle and takes the config as it comes.
std::expected<void, std::string> connect_command(framework::AppHandle* app, std::string extension_id, std::string conn_id,
    MysqlConfig config) {
    config.tls_files = db_common::tls_file_source(app->paths().owned_folders(), app->paths().app_cache);
    return db_mysql_connect(extension_id, conn_id, std::move(config));
}
void db_mysql_disconnect(std::string extension_id, std::string conn_id) { disconnect(extension_id, conn_id); }
void db_mysql_disconnect_all(std::string extension_id) { disconnect_all(extension_id); }
std::expected<bool, std::string> db_mysql_ping(std::string extension_id, std::string conn_id) {
    return ping(extension_id, conn_id);
}

}  // namespace

std::optional<PoolHandle> pool_for(std::string_view extension_id, std::string_view conn_id) {
    return db_pools().get(extension_id, conn_id);
}

// The connection to be stopped is busy with its statement, so the order goes over a new one,
// opened by the driver and not leased from the pool, which may have none free. KILL QUERY ends the
// statement but leaves its connection open. Returns false when no connection could be opened
// within ten seconds or the server rejected the order.
bool kill_query(const PoolHandle& pool, const db_common::cancel::BackendHandle& handle) {
    auto conn = pool->driver().open_bounded(db_common::Clock::now() + std::chrono::seconds(10));
    if (!conn) return false;
    const std::string sql = "KILL QUERY " + std::to_string(handle.backend_id);
    const bool killed = mysql_real_query(*conn, sql.data(), sql.size()) == 0;
    mysql_close(*conn);
    return killed;
}

// Best effort: failures are ignored. The handles are taken one after another, each with its own
// ten-second limit for opening, so several handles on an unreachable server add up.
void stop_running(const PoolHandle& pool, std::string_view extension_id, std::string_view conn_id) {
    for (const auto& handle : db_common::cancel::backends_of(extension_id, std::string(conn_id)))
        kill_query(pool, handle);
}

// The pool is installed last, so a bad config or a failed connect leaves the registry as it was.
std::expected<void, std::string> db_mysql_connect(std::string_view extension_id, std::string_view conn_id,
                                                  MysqlConfig config) {
    auto driver = MysqlDriver::from_config(std::move(config));
    if (!driver) return std::unexpected(driver.error());
    auto pool = MysqlPool::connect(std::move(*driver), db_common::standard_pool_settings());
    if (!pool) return std::unexpected(explain_tls_error(std::move(pool.error())));
    db_pools().install(extension_id, conn_id, std::move(*pool));
    return {};
}

void disconnect(std::string_view extension_id, std::string_view conn_id) {
    db_pools().remove(extension_id, conn_id);
}

void disconnect_all(std::string_view extension_id) {
    db_pools().remove_all(extension_id);
}

// Succeeds with true; a missing pool, a failed statement and a timeout all come back as errors,
// never as false.
std::expected<bool, std::string> ping(std::string_view extension_id, std::string_view conn_id) {
    auto pool = pool_for(extension_id, conn_id);
    if (!pool) return std::unexpected(std::string(kNotConnected));
    // A server that stops answering is given up on at the deadline: the wait for
    // a connection, its check and the statement are each ended from outside.
    auto answered = db_common::cancel::run<bool>(
        extension_id, std::nullopt, kPingTimeoutMs,
        [&](db_common::cancel::Abandon& abandon) -> std::expected<bool, std::string> {
            // Declared outside the block so that the lease survives it, while the handlers that
            // serve only the waiting phase are gone before the statement starts.
            std::optional<MysqlPool::Lease> lease;
            {
                // Must be declared before `wake`, whose callback refers to it: locals are
                // destroyed in reverse order, so the callback is withdrawn first.
                HandOutWatch watch(abandon.flag());
                db_common::cancel::InterruptScope wake(abandon, [p = *pool, &watch] {
                    watch.cancel();
                    p->poke();
                });
                auto got = (*pool)->acquire(abandon.flag());  // the pool checks the connection before it hands it out
                if (!got) return std::unexpected(got.error());
                lease.emplace(std::move(*got));
            }
            MYSQL* conn = lease->get();
            // Declared after the lease and so destroyed before it; a late interrupt cannot hit a
            // connection that has already gone back to the pool.
            db_common::cancel::InterruptScope interrupt(abandon, [conn] { mariadb_cancel(conn); });
            if (mysql_real_query(conn, "SELECT 1", 8) != 0) {
                // The text is copied first because mysql_error points into the connection, which
                // discard gives up. Discarding keeps a connection in an unknown state from being
                // leased again.
                std::string error = mysql_error(conn);
                lease->discard();
                return std::unexpected(std::move(error));
            }
            // The result has to be fetched and freed, or the next statement on this connection
            // would fail as out of sync.
            if (MYSQL_RES* rows = mysql_store_result(conn)) mysql_free_result(rows);
            return true;
        });
    // A timeout is recognised by its message text, so the limit passed here must be the same one
    // given to run.
    if (!answered && answered.error() == db_common::cancel::timeout_message(kPingTimeoutMs))
        return std::unexpected(std::string(kPingTimedOut));
    return answered;
}

void install_server_cancel() {
    db_common::set_server_cancel(db_common::Engine::mysql,
                                 [](std::string_view extension_id,
                                    const db_common::cancel::BackendHandle& handle) -> std::optional<bool> {
                                     // No value means that no pool is filed under these ids; false
                                     // means that there is one but the kill did not go through.
                                     auto pool = pool_for(extension_id, handle.conn_id);
                                     if (!pool) return std::nullopt;
                                     return kill_query(*pool, handle);
                                 });
}

// The names in each list are matched to parameters by position, so a changed signature needs its
// list changed in the same order.
void register_commands(command::CommandTable& table) {
    install_server_cancel();
    table.bind_fn("db_mysql_connect", &connect_command, {"app", "extensionId", "connId", "config"});
    table.bind_fn("db_mysql_disconnect", &db_mysql_disconnect, {"extensionId", "connId"});
    table.bind_fn("db_mysql_disconnect_all", &db_mysql_disconnect_all, {"extensionId"});
    table.bind_fn("db_mysql_ping", &db_mysql_ping, {"extensionId", "connId"});
    table.bind_fn("db_mysql_query", &db_common::query_command<&db_mysql_query_inner>,
                  {"extensionId", "connId", "sql", "params", "multiStatement", "maxRows", "queryId", "timeoutMs"});
    table.bind_fn("db_mysql_query_multi", &db_common::query_multi_command<&db_mysql_query_multi_inner>,
                  {"extensionId", "connId", "sql", "params", "contextSql", "maxRows", "queryId", "timeoutMs"});
    table.bind_fn("db_mysql_execute_batch", &db_common::server_batch_command<&db_mysql_execute_batch_inner>,
                  {"extensionId", "connId", "statements"});
}

}  // namespace quorvy::db_mysql
