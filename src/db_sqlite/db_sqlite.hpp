#pragma once
// SQLite files for the front end's extensions: the settings record, the pools
// kept per extension and connection (SQLITE_POOLS), and the confinement that
// keeps these connections away from the application's own databases.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "common/local_path.hpp"
#include "db_common/db_common.hpp"
#include "db_common/pool.hpp"
#include "db_common/race.hpp"
#include "db_common/result.hpp"

struct sqlite3;

namespace quorvy::command {
class CommandTable;
}
namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::db_sqlite {

struct SqliteConfig {
    common::LocalPath path;  // absolute, or exactly ":memory:"
    bool create_if_missing = false;
};
std::expected<SqliteConfig, std::string> read_config(const db_common::Json& value);

inline constexpr std::string_view kMemoryPath = ":memory:";

// Refusal texts of the confinement.
inline constexpr std::string_view kPathEmpty = "SQLite path must not be empty";
inline constexpr std::string_view kPathNul = "SQLite path must not contain NUL";
inline constexpr std::string_view kPathParent = "SQLite path must not contain \"..\"";
inline constexpr std::string_view kPathRelative = "SQLite path must be absolute";
inline constexpr std::string_view kPathUnresolved = "SQLite path could not be resolved";
inline constexpr std::string_view kPathOwned = "Extensions may not open databases inside Quorvy's own data directory";
inline constexpr std::string_view kPathChanged = "SQLite path changed while the database was being opened";
inline constexpr std::string_view kAttachRefused = "ATTACH/DETACH is not allowed on an extension's SQLite connection";
inline constexpr std::string_view kVacuumIntoRefused = "VACUUM INTO is not allowed on an extension's SQLite connection";

// The application's local data, data and config folders, canonical where they exist.
std::vector<std::filesystem::path> app_owned_roots(const framework::AppHandle& app);
// Nothing when the path may be opened, else the refusal.
std::expected<void, std::string> check_sqlite_path(std::string_view path,
                                                   const std::vector<std::filesystem::path>& roots);
// The same check answering the canonical path to open: the nearest existing
// ancestor resolved, the missing names joined as given.
std::expected<std::filesystem::path, std::string> resolve_sqlite_path(std::string_view path,
                                                                      const std::vector<std::filesystem::path>& roots);
// Nothing when the open file is none of the account databases under the roots
// ("users/<id>/quorvy.db" and its "-wal" and "-shm"), compared by device and
// inode, so hard links and swapped links are caught too; else kPathOwned.
// SQLite opens the checked path by name: the file it opened must still be the
// one at `checked` (the kernel's own path of the descriptor), else
// kPathChanged, so a folder swapped for a link between check and open is
// refused rather than opening another database.
std::expected<void, std::string> check_opened_file(int fd, const std::filesystem::path& checked,
                                                   const std::vector<std::filesystem::path>& roots);

// The statements of a SQL text, each as its first (at most 8) words: ASCII
// letters lowered, a quoted part as the marker word kQuotedWord.
using StatementLeads = std::vector<std::vector<std::string>>;
inline const std::string kQuotedWord{"\0quoted", 7};
StatementLeads statement_leads(std::string_view sql);
bool carries_multiple_statements(std::string_view sql);
// Refuses ATTACH, DETACH and VACUUM INTO, which reach other database files.
std::expected<void, std::string> reject_confinement_escapes(std::string_view sql);

// Opens the file, foreign keys enforced, extension loading off. Every open
// (the pool reopens after idling and at the end of a lifetime) checks the path
// again, opens its canonical form without following links, and checks the
// opened file itself against the account databases.
class SqliteDriver {
public:
    using Conn = sqlite3*;
    SqliteDriver(SqliteConfig config, std::vector<std::filesystem::path> roots)
        : config_(std::move(config)), roots_(std::move(roots)) {}
    std::expected<Conn, std::string> open(db_common::Clock::time_point deadline) const;
    bool alive(Conn conn) const;
    void close(Conn conn) const;
    const SqliteConfig& config() const { return config_; }

private:
    SqliteConfig config_;
    std::vector<std::filesystem::path> roots_;
};

using SqlitePool = db_common::Pool<SqliteDriver>;
using PoolHandle = std::shared_ptr<SqlitePool>;

// The standard pool settings; a ":memory:" database is one connection that is
// never expired, since closing it would lose the data.
db_common::PoolSettings pool_settings_for(const SqliteConfig& config);

std::optional<PoolHandle> pool_for(std::string_view extension_id, std::string_view conn_id);

// The bodies of db_sqlite_connect, db_sqlite_disconnect,
// db_sqlite_disconnect_all and db_sqlite_ping.
std::expected<void, std::string> connect(std::string_view extension_id, std::string_view conn_id,
                                         SqliteConfig config, const std::vector<std::filesystem::path>& roots);
void disconnect(std::string_view extension_id, std::string_view conn_id);
void disconnect_all(std::string_view extension_id);
std::expected<bool, std::string> ping(std::string_view extension_id, std::string_view conn_id);

// One statement (or, in multi-statement mode, an unparameterised text of
// several) on one pooled connection.
std::expected<db_common::DbQueryResult, std::string> db_sqlite_query_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql,
    const std::vector<db_common::Json>& params, std::optional<std::uint32_t> max_rows, bool multi_statement,
    db_common::cancel::Abandon& abandon);
// A script: one result per statement, after the context statement.
std::expected<std::vector<db_common::DbQueryResult>, std::string> db_sqlite_query_multi_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql,
    const std::vector<db_common::Json>& params, const std::optional<std::string>& context_sql,
    std::optional<std::uint32_t> max_rows, db_common::cancel::Abandon& abandon);

// Every statement in order on one connection inside one transaction; the
// first failure rolls all of them back and is answered with its position.
// Every text passes the confinement check before the pool is looked up.
std::expected<std::vector<db_common::DbQueryResult>, std::string> db_sqlite_execute_batch_inner(
    std::string_view extension_id, std::string_view conn_id, const std::vector<db_common::BatchStatement>& statements);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::db_sqlite

template <>
struct quorvy::common::FromJson<quorvy::db_sqlite::SqliteConfig> {
    static constexpr std::string_view expecting = "struct SqliteConfig";
    static Result<quorvy::db_sqlite::SqliteConfig> read(const Json& v) { return quorvy::db_sqlite::read_config(v); }
};
