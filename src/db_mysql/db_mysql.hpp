#pragma once
// MySQL connections: the settings record and its TLS modes, the pools
// kept per extension and connection (DB_POOLS), the server-side cancel of a
// running statement, and the connect, disconnect and ping commands.
#include <chrono>
#include <cstdint>
#include <expected>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "db_common/cancel.hpp"
#include "db_common/db_common.hpp"
#include "db_common/pool.hpp"
#include "db_common/race.hpp"
#include "db_common/result.hpp"
#include "db_common/tls_copies.hpp"

// the MariaDB connector's connection type, declared here so its header stays in the .cpp files.
struct st_mysql;

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::db_mysql {

inline constexpr std::uint16_t kDefaultPort = 3306;

enum class SslMode { disabled, preferred, required, verify_ca, verify_identity };
std::expected<SslMode, std::string> parse_ssl_mode(std::string_view text);

struct MysqlConfig : db_common::ServerConfig {};

std::expected<MysqlConfig, std::string> read_config(const db_common::Json& value);
// From a stored JSON value's text (a key given twice is refused).
std::expected<MysqlConfig, std::string> read_config_text(std::string_view text);

// What a server's greeting says of TLS, from its first bytes as they arrived:
// `incomplete` while more of it is needed; a greeting that cannot be read
// offers none; `refusal` for the server's error packet in its place.
enum class Greeting { incomplete, tls, no_tls, refusal };
Greeting read_greeting(std::string_view bytes);

// Opens connections with one settings record, always over TCP (so "localhost"
// honours the port); "require" and the verifying modes insist on an encrypted session.
class MysqlDriver {
public:
    using Conn = st_mysql*;
    // Refuses an unknown TLS mode before anything touches the network.
    static std::expected<MysqlDriver, std::string> from_config(MysqlConfig config);
    // With read and write bounds, for the short-lived connection of a cancel.
    std::expected<Conn, std::string> open_bounded(db_common::Clock::time_point deadline) const;

    std::expected<Conn, std::string> open(db_common::Clock::time_point deadline) const;
    bool alive(Conn conn) const;
    void close(Conn conn) const;
    const MysqlConfig& config() const { return config_; }

private:
    MysqlDriver(MysqlConfig config, std::optional<SslMode> mode) : config_(std::move(config)), mode_(mode) {}
    std::expected<Conn, std::string> open_with(db_common::Clock::time_point deadline, bool bounded) const;
    struct OpenFailure {
        std::string text;
        bool unreachable = false;  // no connection was made to the address
    };
    std::expected<Conn, OpenFailure> open_once(db_common::Clock::time_point deadline, bool bounded,
                                               db_common::TlsCopies& copies) const;
    MysqlConfig config_;
    std::optional<SslMode> mode_;
};

// While it lives, the pool's check of a connection before a hand-out on this
// thread can be ended from another thread: cancel() shuts the connection
// being checked, and a check after the flag is raised fails at once.
class HandOutWatch {
public:
    explicit HandOutWatch(const std::atomic<bool>* abandoned);
    ~HandOutWatch();
    HandOutWatch(const HandOutWatch&) = delete;
    HandOutWatch& operator=(const HandOutWatch&) = delete;
    void cancel();

private:
    friend class MysqlDriver;
    std::mutex mutex_;
    st_mysql* checking_ = nullptr;
    const std::atomic<bool>* abandoned_;
    HandOutWatch* outer_;
};

// The files the LOCAL INFILE clauses of a text name, as the server reads their
// quoted names: with backslash escapes and, where that differs, without
// (NO_BACKSLASH_ESCAPES).
std::vector<std::string> local_infile_names(std::string_view sql);

// A server answers LOAD DATA LOCAL INFILE with the name of the file it wants,
// and the connector would open whatever name it is given: every connection
// takes those requests here instead. While a LocalFiles lives on the thread,
// a file its statement's text names is read (through the path guard, never
// from `roots`) and sent; any other name, or a request outside a user's
// statement, is refused and nothing is sent.
class LocalFiles {
public:
    LocalFiles(std::string_view sql, std::vector<std::filesystem::path> roots);
    ~LocalFiles();
    LocalFiles(const LocalFiles&) = delete;
    LocalFiles& operator=(const LocalFiles&) = delete;
    // Why a request made during this scope was not answered with its file.
    const std::optional<std::string>& failure() const { return failure_; }
    // Installs the request handlers on a new connection.
    static void take_requests(st_mysql* conn);

private:
    static int open(void** state, const char* name, void*);
    static int read(void* state, char* buffer, unsigned int length);
    static void end(void* state);
    static int error(void* state, char* buffer, unsigned int length);

    std::vector<std::string> names_;
    std::vector<std::filesystem::path> roots_;
    std::optional<std::string> failure_;
    LocalFiles* outer_;
};

using MysqlPool = db_common::Pool<MysqlDriver>;
using PoolHandle = std::shared_ptr<MysqlPool>;

std::optional<PoolHandle> pool_for(std::string_view extension_id, std::string_view conn_id);

std::string explain_tls_error(std::string error);

// "KILL QUERY <id>" on a separate connection with the pool's settings, within
// 10 seconds; true when the server accepted it.
bool kill_query(const PoolHandle& pool, const db_common::cancel::BackendHandle& handle);
// Cancels on the server every statement registered as running on the connection.
void stop_running(const PoolHandle& pool, std::string_view extension_id, std::string_view conn_id);

// The bodies of db_mysql_connect, db_mysql_disconnect,
// db_mysql_disconnect_all and db_mysql_ping.
std::expected<void, std::string> db_mysql_connect(std::string_view extension_id, std::string_view conn_id,
                                                  MysqlConfig config);
void disconnect(std::string_view extension_id, std::string_view conn_id);
void disconnect_all(std::string_view extension_id);
std::expected<bool, std::string> ping(std::string_view extension_id, std::string_view conn_id);

// One statement with bound parameters (or, in multi-statement mode, an
// unparameterised text of several) on one pooled connection; the backend is
// registered under the query key while it runs.
std::expected<db_common::DbQueryResult, std::string> db_mysql_query_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql,
    const std::vector<db_common::Json>& params, const std::optional<std::string>& query_id,
    std::optional<std::uint32_t> max_rows, bool multi_statement, db_common::cancel::Abandon& abandon);
// A script: one result per statement, after the context statement.
std::expected<std::vector<db_common::DbQueryResult>, std::string> db_mysql_query_multi_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql,
    const std::vector<db_common::Json>& params, const std::optional<std::string>& context_sql,
    std::optional<std::uint32_t> max_rows, const std::optional<std::string>& query_id,
    db_common::cancel::Abandon& abandon);

// Every statement in order on one connection inside one transaction; the
// first failure rolls all of them back and is answered with its position.
// Statements the server commits implicitly (DDL) end the transaction early.
// Its backend is registered under `query_id` while it runs; once abandoned
// (the batch command's deadline) its connection is closed.
std::expected<std::vector<db_common::DbQueryResult>, std::string> db_mysql_execute_batch_inner(
    std::string_view extension_id, std::string_view conn_id, const std::vector<db_common::BatchStatement>& statements,
    const std::optional<std::string>& query_id, db_common::cancel::Abandon& abandon);

// Makes the stop command try this engine's server-side cancel.
void install_server_cancel();

void register_commands(command::CommandTable& table);

}  // namespace quorvy::db_mysql

template <>
struct quorvy::common::FromJson<quorvy::db_mysql::MysqlConfig> {
    static constexpr std::string_view expecting = "struct MysqlConfig";
    static Result<quorvy::db_mysql::MysqlConfig> read(const Json& v) { return quorvy::db_mysql::read_config(v); }
};
