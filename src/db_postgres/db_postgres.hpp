#pragma once
// PostgreSQL connections: the settings record and its TLS modes, the pools
// kept per extension and connection (PG_POOLS), the server-side cancel of a
// running statement, and the connect, disconnect and ping commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_read.hpp"
#include "db_common/cancel.hpp"
#include "db_common/db_common.hpp"
#include "db_common/pool.hpp"
#include "db_common/race.hpp"
#include "db_common/result.hpp"

// libpq's connection type, declared here so its header stays in the .cpp files.
struct pg_conn;

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::db_postgres {

inline constexpr std::uint16_t kDefaultPort = 5432;

enum class SslMode { disable, allow, prefer, require, verify_ca, verify_full };
std::expected<SslMode, std::string> parse_ssl_mode(std::string_view text);
// libpq's sslmode keyword value.
std::string_view sslmode_keyword(SslMode mode);

struct PostgresConfig : db_common::ServerConfig {};

std::expected<PostgresConfig, std::string> read_config(const db_common::Json& value);
// From a stored JSON value's text (a key given twice is refused).
std::expected<PostgresConfig, std::string> read_config_text(std::string_view text);

// Opens connections with one settings record, always through keyword arrays
// (names and passwords are never parsed as connection strings).
class PgDriver {
public:
    using Conn = pg_conn*;
    // Refuses an unknown TLS mode before anything touches the network.
    static std::expected<PgDriver, std::string> from_config(PostgresConfig config);

    std::expected<Conn, std::string> open(db_common::Clock::time_point deadline) const;
    bool alive(Conn conn) const;
    void close(Conn conn) const;
    const PostgresConfig& config() const { return config_; }

private:
    explicit PgDriver(PostgresConfig config) : config_(std::move(config)) {}
    PostgresConfig config_;
};

// While it lives, the pool's opening and checking of connections on this
// thread end soon after the flag is raised.
class GiveUpScope {
public:
    explicit GiveUpScope(const std::atomic<bool>* flag);
    ~GiveUpScope();
    GiveUpScope(const GiveUpScope&) = delete;
    GiveUpScope& operator=(const GiveUpScope&) = delete;

private:
    const std::atomic<bool>* outer_;
};

using PgPool = db_common::Pool<PgDriver>;
using PoolHandle = std::shared_ptr<PgPool>;

std::optional<PoolHandle> pool_for(std::string_view extension_id, std::string_view conn_id);

std::string explain_tls_error(std::string error);

// "SELECT pg_cancel_backend($1)" on a separate connection with the pool's
// settings, within 10 seconds; true when the server cancelled the statement.
bool cancel_backend(const PoolHandle& pool, const db_common::cancel::BackendHandle& handle);
// Cancels on the server every statement registered as running on the connection.
void stop_running(const PoolHandle& pool, std::string_view extension_id, std::string_view conn_id);

// The bodies of db_postgres_connect, db_postgres_disconnect,
// db_postgres_disconnect_all and db_postgres_ping.
std::expected<void, std::string> connect(std::string_view extension_id, std::string_view conn_id,
                                         PostgresConfig config);
void disconnect(std::string_view extension_id, std::string_view conn_id);
void disconnect_all(std::string_view extension_id);
std::expected<bool, std::string> ping(std::string_view extension_id, std::string_view conn_id);

// One statement with bound parameters (or, in multi-statement mode, an
// unparameterised text of several) on one pooled connection; the backend is
// registered under the query key while it runs.
std::expected<db_common::DbQueryResult, std::string> db_postgres_query_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql,
    const std::vector<db_common::Json>& params, const std::optional<std::string>& query_id,
    std::optional<std::uint32_t> max_rows, bool multi_statement, db_common::cancel::Abandon& abandon);
// A script: one result per statement, after the context statement.
std::expected<std::vector<db_common::DbQueryResult>, std::string> db_postgres_query_multi_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql,
    const std::vector<db_common::Json>& params, const std::optional<std::string>& context_sql,
    std::optional<std::uint32_t> max_rows, const std::optional<std::string>& query_id,
    db_common::cancel::Abandon& abandon);

// Every statement in order on one connection inside one transaction; the
// first failure rolls all of them back and is answered with its position.
// Its backend is registered under `query_id` while it runs; once abandoned
// (the batch command's deadline) its connection is closed.
std::expected<std::vector<db_common::DbQueryResult>, std::string> db_postgres_execute_batch_inner(
    std::string_view extension_id, std::string_view conn_id, const std::vector<db_common::BatchStatement>& statements,
    const std::optional<std::string>& query_id, db_common::cancel::Abandon& abandon);

// Makes the stop command try this engine's server-side cancel.
void install_server_cancel();

void register_commands(command::CommandTable& table);

}  // namespace quorvy::db_postgres

template <>
struct quorvy::common::FromJson<quorvy::db_postgres::PostgresConfig> {
    static constexpr std::string_view expecting = "struct PostgresConfig";
    static Result<quorvy::db_postgres::PostgresConfig> read(const Json& v) { return quorvy::db_postgres::read_config(v); }
};
