/*
 * Keeps the PostgreSQL pools in one process-wide registry keyed by extension id and connection id,
 * and binds the commands that reach them. The command wrappers in the unnamed namespace only pass
 * their arguments on to the public functions below, except that connecting first fills in the TLS
 * file source. Pinging borrows a connection from the pool, while cancelling a statement opens a
 * separate one. The registry is handed stop_running when it is built, so it can cancel a
 * connection's statements through the pool it passes in.
 */
#include <libpq-fe.h>

#include "command/command_table.hpp"
#include "framework/app_handle.hpp"
#include "db_common/pool_registry.hpp"
#include "db_common/query_commands.hpp"
#include "db_postgres/db_postgres.hpp"
#include "db_postgres/wire.hpp"

namespace quorvy::db_postgres {
namespace {

constexpr std::string_view kNotConnected = "Not connected";

// Built on the first call, which C++ makes thread-safe, and shared by every function here.
db_common::PoolRegistry<PoolHandle>& pg_pools() {
    static db_common::PoolRegistry<PoolHandle> pools(&stop_running);
    return pools;
}

std::expected<void, std::string> db_postgres_connect(framework::AppHandle* app, std::string extension_id, std::string conn_id,
    PostgresConfig config) {
    // Set from the app's own paths, replacing whatever the incoming config held in this field.
    config.tls_files = db_common::tls_file_source(app->paths().owned_folders(), app->paths().app_cache);
    return connect(extension_id, conn_id, std::move(config));
}
void db_postgres_disconnect(std::string extension_id, std::string conn_id) { disconnect(extension_id, conn_id); }
void db_postgres_disconnect_all(std::string extension_id) { disconnect_all(extension_id); }
std::expected<bool, std::string> db_postgres_ping(std::string extension_id, std::string conn_id) {
    return ping(extension_id, conn_id);
}

}  // namespace

std::optional<PoolHandle> pool_for(std::string_view extension_id, std::string_view conn_id) {
    return pg_pools().get(extension_id, conn_id);
}

// Runs on a fresh connection, so a pool whose connections are all busy cannot hold the cancel up.
// The one deadline covers both opening and asking: if opening takes 4 seconds, 6 are left for the
// statement. False also covers a failed open, an error and a timeout.
bool cancel_backend(const PoolHandle& pool, const db_common::cancel::BackendHandle& handle) {
    const auto deadline = db_common::Clock::now() + std::chrono::seconds(10);
    auto conn = pool->driver().open(deadline);
    if (!conn) return false;
    const auto pid = static_cast<std::int32_t>(handle.backend_id);
    auto answer = wire::run(*conn, "SELECT pg_cancel_backend($1)", {{wire::kInt4, std::to_string(pid)}}, deadline);
    // The answer owns its text, so it can still be read once the connection is closed.
    PQfinish(*conn);
    // The function answers false when no statement of that backend was running.
    return answer && *answer && **answer == "t";
}

void stop_running(const PoolHandle& pool, std::string_view extension_id, std::string_view conn_id) {
    // Handles are cancelled one after another, each with its own deadline: three may take up to 30
    // seconds. Results are ignored, so one failure does not stop the rest.
    for (const auto& handle : db_common::cancel::backends_of(extension_id, std::string(conn_id)))
        cancel_backend(pool, handle);
}

std::expected<void, std::string> connect(std::string_view extension_id, std::string_view conn_id,
                                         PostgresConfig config) {
    auto driver = PgDriver::from_config(std::move(config));
    if (!driver) return std::unexpected(driver.error());
    auto pool = PgPool::connect(std::move(*driver), db_common::standard_pool_settings());
    if (!pool) return std::unexpected(explain_tls_error(std::move(pool.error())));
    // Reached only once the pool exists; a failure above leaves the registry untouched.
    pg_pools().install(extension_id, conn_id, std::move(*pool));
    return {};
}

void disconnect(std::string_view extension_id, std::string_view conn_id) {
    pg_pools().remove(extension_id, conn_id);
}

void disconnect_all(std::string_view extension_id) {
    pg_pools().remove_all(extension_id);
}

// Answers true or an error, never false.
std::expected<bool, std::string> ping(std::string_view extension_id, std::string_view conn_id) {
    auto pool = pool_for(extension_id, conn_id);
    if (!pool) return std::unexpected(std::string(kNotConnected));
    auto lease = (*pool)->acquire();  // the pool checks the connection before it hands it out
    if (!lease) return std::unexpected(lease.error());
    auto answer = wire::run(lease->get(), "SELECT 1", {}, db_common::Clock::now() + std::chrono::seconds(10));
    if (!answer) {
        // After a timeout the connection may still be mid-answer, so it must not serve another
        // borrower.
        lease->discard();
        return std::unexpected(answer.error());
    }
    return true;
}

void install_server_cancel() {
    db_common::set_server_cancel(db_common::Engine::postgres,
                                 [](std::string_view extension_id,
                                    const db_common::cancel::BackendHandle& handle) -> std::optional<bool> {
                                     auto pool = pool_for(extension_id, handle.conn_id);
                                     // No value means there is no pool to cancel through, as
                                     // distinct from false, a cancel that did not take effect.
                                     if (!pool) return std::nullopt;
                                     return cancel_backend(*pool, handle);
                                 });
}

void register_commands(command::CommandTable& table) {
    install_server_cancel();
    table.bind_fn("db_postgres_connect", &db_postgres_connect, {"app", "extensionId", "connId", "config"});
    table.bind_fn("db_postgres_disconnect", &db_postgres_disconnect, {"extensionId", "connId"});
    table.bind_fn("db_postgres_disconnect_all", &db_postgres_disconnect_all, {"extensionId"});
    table.bind_fn("db_postgres_ping", &db_postgres_ping, {"extensionId", "connId"});
    table.bind_fn("db_postgres_query", &db_common::query_command<&db_postgres_query_inner>,
                  {"extensionId", "connId", "sql", "params", "multiStatement", "maxRows", "queryId", "timeoutMs"});
    table.bind_fn("db_postgres_query_multi", &db_common::query_multi_command<&db_postgres_query_multi_inner>,
                  {"extensionId", "connId", "sql", "params", "contextSql", "maxRows", "queryId", "timeoutMs"});
    table.bind_fn("db_postgres_execute_batch", &db_common::server_batch_command<&db_postgres_execute_batch_inner>,
                  {"extensionId", "connId", "statements"});
}

}  // namespace quorvy::db_postgres
