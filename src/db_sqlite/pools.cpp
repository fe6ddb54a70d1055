/*
 * Opens, keeps and closes pooled SQLite connections and binds the commands that reach them. The
 * pools sit in one process-wide map under a key made from the extension id and the connection id.
 * Connecting checks the path, builds a pool around a SqliteDriver and stores it last; ping looks
 * the pool up and borrows a connection from it. The driver's open resolves the path, opens its
 * folder, names the database through that folder's descriptor and then checks the file SQLite
 * really holds. From then on the folder's descriptor belongs to the connection, so every close has
 * to go through close_keeping_folder.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "command/command_table.hpp"
#include "db_common/query_commands.hpp"
#include "db_sqlite/db_sqlite.hpp"
#include "db_sqlite/folder_vfs.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::db_sqlite {
namespace {

using Json = db_common::Json;

constexpr std::string_view kNotConnected = "Not connected";

db_common::ShardedMap<PoolHandle>& sqlite_pools() {
    // Being a function-local static, the map is built on first use and its initialisation is
    // thread-safe, whichever command arrives first.
    static db_common::ShardedMap<PoolHandle> pools;
    return pools;
}

void close_pool(PoolHandle& pool) { pool->close(); }

// The head of the unix VFS's file object (unixFile): its descriptor follows the
// methods, VFS and inode pointers. SQLite has no call that answers the
// descriptor, and without it the check would name a path again. -1 for any
// VFS but the unix one and the one that wraps it.
struct UnixFileHead {
    // The order and types of these four members must match the start of SQLite's own object,
    // because main_file_descriptor reads that object through this struct. Adding or moving a
    // member would make fd read from the wrong offset.
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int fd;
};

int main_file_descriptor(sqlite3* db) {
    sqlite3_file* file = nullptr;
    // SQLite writes the address of the main database's file object into file; the object stays
    // SQLite's and must not be freed or closed here.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file) return -1;
    const sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    const auto* head = reinterpret_cast<const UnixFileHead*>(file);
    // A null methods pointer marks a file object that is not open. The vfs pointer has to be the
    // unix one or the wrapping one before fd is given out, since other VFS objects put different
    // data at that place.
    if (!head->methods || !head->vfs || (head->vfs != unix_vfs && !is_folder_vfs(head->vfs))) return -1;
    return head->fd;
}

// The folder of the checked path, opened beneath folder descriptors without
// following a link and refused when it or a folder above it is one of the
// roots; kPathChanged when it is no longer at the checked path.
std::expected<int, std::string> open_checked_folder(const std::filesystem::path& checked,
                                                    const std::vector<std::filesystem::path>& roots) {
    // A handle only: a folder the user may pass through but not list holds a database too.
    auto folder = fs_guard::ReadFile::open(checked.parent_path(), roots, nullptr, fs_guard::ReadFile::Access::Handle);
    // Only the app-owned refusal keeps a meaning of its own. Other failures, and a path that is
    // not a folder, end in the text SQLite would give: "error returned from database: (code: 14)
    // unable to open database file".
    if (!folder && folder.error().starts_with(fs_guard::kAppOwnedCode)) return std::unexpected(std::string(kPathOwned));
    // A folder that is missing (or cannot be entered) is what SQLite answers too.
    if (!folder || !folder->is_folder())
        return std::unexpected("error returned from database: (code: " + std::to_string(SQLITE_CANTOPEN) + ") " +
                               sqlite3_errstr(SQLITE_CANTOPEN));
    if (folder->path() != checked.parent_path()) return std::unexpected(std::string(kPathChanged));
    // The copy gives the caller a descriptor of its own, not tied to the local folder object that
    // ends with this function. The caller must close it or hand it on. Close-on-exec keeps it out
    // of programs the process starts.
    const int fd = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(kPathUnresolved));
    return fd;
}

std::expected<void, std::string> db_sqlite_connect(framework::AppHandle* app, std::string extension_id,
                                                   std::string conn_id, SqliteConfig config) {
    return connect(extension_id, conn_id, std::move(config), app_owned_roots(*app));
}
void db_sqlite_disconnect(std::string extension_id, std::string conn_id) { disconnect(extension_id, conn_id); }
void db_sqlite_disconnect_all(std::string extension_id) { disconnect_all(extension_id); }
std::expected<bool, std::string> db_sqlite_ping(std::string extension_id, std::string conn_id) {
    return ping(extension_id, conn_id);
}

std::expected<Json, std::string> db_sqlite_query(std::string extension_id, std::string conn_id, std::string sql,
                                                std::vector<Json> params, std::optional<bool> multi_statement,
                                                std::optional<std::uint32_t> max_rows,
                                                std::optional<std::string> query_id,
                                                std::optional<std::uint64_t> timeout_ms) {
    return db_common::cancel::run_to_json<db_common::DbQueryResult>(
        extension_id, query_id, timeout_ms, [&](db_common::cancel::Abandon& abandon) {
            return db_sqlite_query_inner(extension_id, conn_id, sql, params, max_rows,
                                         multi_statement.value_or(false), abandon);
        });
}

std::expected<Json, std::string> db_sqlite_query_multi(std::string extension_id, std::string conn_id,
                                                      std::string sql, std::vector<Json> params,
                                                      std::optional<std::string> context_sql,
                                                      std::optional<std::uint32_t> max_rows,
                                                      std::optional<std::string> query_id,
                                                      std::optional<std::uint64_t> timeout_ms) {
    return db_common::cancel::run_to_json<std::vector<db_common::DbQueryResult>>(
        extension_id, query_id, timeout_ms, [&](db_common::cancel::Abandon& abandon) {
            return db_sqlite_query_multi_inner(extension_id, conn_id, sql, params, context_sql, max_rows, abandon);
        });
}

}  // namespace

std::expected<SqliteConfig, std::string> read_config(const db_common::Json& value) {
    // The result is all or nothing: a value that is not an object or a member that cannot be read
    // returns an error, and no partly filled config gets out.
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct SqliteConfig"));
    SqliteConfig config;
    auto path = common::read_field<common::LocalPath>(value, "path");
    if (!path) return std::unexpected(path.error());
    config.path = std::move(*path);
    // An absent createIfMissing leaves the default of SqliteConfig in place, while one that is
    // present but cannot be read as a bool fails the whole config.
    if (auto it = value.find("createIfMissing"); it != value.end()) {
        auto create = common::read_json<bool>(*it);
        if (!create) return std::unexpected(create.error());
        config.create_if_missing = *create;
    }
    return config;
}

// On success the caller owns the returned handle and gives it back through close. Each failure
// after the open closes the handle first, and the folder's descriptor goes with it.
std::expected<SqliteDriver::Conn, std::string> SqliteDriver::open(db_common::Clock::time_point) const {
    const bool memory = config_.path == kMemoryPath;
    std::string path = config_.path;
    std::string name = path;
    int folder = -1;
    if (!memory) {
        // The path is resolved again on each open, not only in connect, so a connection opened
        // later is judged by what the path leads to at that moment.
        auto resolved = resolve_sqlite_path(config_.path, roots_);
        if (!resolved) return std::unexpected(resolved.error());
        path = resolved->native();
        auto opened = open_checked_folder(*resolved, roots_);
        if (!opened) return std::unexpected(opened.error());
        folder = *opened;
        // With folder 7 and a resolved path ending in app.db, the name becomes
        // "/proc/self/fd/7/app.db". The lookup then starts at the open folder, even if that folder
        // has been renamed since.
        name = name_beneath(folder, resolved->filename().native());
    }
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error, not a new empty database. NOMUTEX drops
    // SQLite's lock on the connection, so two threads must not use one handle at the same time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (config_.create_if_missing ? SQLITE_OPEN_CREATE : 0) |
                      (memory ? 0 : SQLITE_OPEN_NOFOLLOW);
    // A null VFS name selects SQLite's default, which is enough for a memory database because it
    // has no folder to stay beneath.
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, memory ? nullptr : folder_vfs_name());
    // SQLite usually returns a handle even when the open fails, and null only when it could not
    // allocate one. With a handle, the connection takes the descriptor over and it must not be
    // closed here again; without one, nobody else would close it.
    if (folder >= 0 && db) keep_folder_open(db, folder);
    else if (folder >= 0) ::close(folder);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied into text before the close frees it.
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        close_keeping_folder(db);
        return std::unexpected("error returned from database: (code: " + std::to_string(rc) + ") " + text);
    }
    if (!memory) {
        // The check receives the descriptor SQLite is using, not a name to look up again, so a
        // file swapped in after the path was resolved is judged as the file that was opened.
        auto opened = check_opened_file(main_file_descriptor(db), path, roots_);
        if (!opened) {
            close_keeping_folder(db);
            return std::unexpected(opened.error());
        }
    }
    // Zero turns off both the C interface for loading extensions and the SQL function
    // load_extension().
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    char* error = nullptr;
    // SQLite keeps this setting per connection and not in the database file, so it has to run for
    // each handle opened here. The error text is copied before sqlite3_free releases it.
    if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        close_keeping_folder(db);
        return std::unexpected("error returned from database: " + text);
    }
    return db;
}

// No probe is made, so a true answer says nothing about the file behind the connection.
bool SqliteDriver::alive(Conn) const { return true; }

void SqliteDriver::close(Conn conn) const { close_keeping_folder(conn); }

db_common::PoolSettings pool_settings_for(const SqliteConfig& config) {
    auto settings = db_common::standard_pool_settings();
    // A memory database is private to its connection and vanishes when that closes. A second
    // connection would see a different, empty database, and an idle or lifetime limit would
    // discard the data, hence one connection and no limits.
    if (config.path == kMemoryPath) {
        settings.max_connections = 1;
        settings.idle_timeout.reset();
        settings.max_lifetime.reset();
    }
    return settings;
}

std::optional<PoolHandle> pool_for(std::string_view extension_id, std::string_view conn_id) {
    return sqlite_pools().get(db_common::pool_key(extension_id, conn_id));
}

std::expected<void, std::string> connect(std::string_view extension_id, std::string_view conn_id,
                                         SqliteConfig config, const std::vector<std::filesystem::path>& roots) {
    if (auto allowed = check_sqlite_path(config.path, roots); !allowed) return std::unexpected(allowed.error());
    // The settings depend on config.path, so they must be worked out before config is moved into
    // the driver.
    const auto settings = pool_settings_for(config);
    auto pool = SqlitePool::connect(SqliteDriver(std::move(config), roots), settings);
    if (!pool) return std::unexpected(pool.error());
    // The map is touched last: a refused path or a failed connect returns earlier and leaves
    // whatever was stored under this key as it was.
    db_common::install_pool<PoolHandle>(sqlite_pools(), db_common::pool_key(extension_id, conn_id), std::move(*pool),
                                        close_pool);
    return {};
}

void disconnect(std::string_view extension_id, std::string_view conn_id) {
    db_common::remove_pool<PoolHandle>(sqlite_pools(), db_common::pool_key(extension_id, conn_id), close_pool);
}

void disconnect_all(std::string_view extension_id) {
    db_common::remove_pools_of<PoolHandle>(sqlite_pools(), extension_id,
                                           [](PoolHandle& pool, const std::string&) { pool->close(); });
}

std::expected<bool, std::string> ping(std::string_view extension_id, std::string_view conn_id) {
    auto pool = pool_for(extension_id, conn_id);
    if (!pool) return std::unexpected(std::string(kNotConnected));
    auto lease = (*pool)->acquire();
    if (!lease) return std::unexpected(lease.error());
    // The error text is read while the lease still holds the connection, because sqlite3_errmsg
    // reports on the latest call made with that handle.
    if (sqlite3_exec(lease->get(), "SELECT 1", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(lease->get())));
    return true;
}

void register_commands(command::CommandTable& table) {
    // The names are listed in the order of the C++ parameters, so a parameter that is added or
    // moved needs the same change in its list.
    table.bind_fn("db_sqlite_connect", &db_sqlite_connect, {"app", "extensionId", "connId", "config"});
    table.bind_fn("db_sqlite_disconnect", &db_sqlite_disconnect, {"extensionId", "connId"});
    table.bind_fn("db_sqlite_disconnect_all", &db_sqlite_disconnect_all, {"extensionId"});
    table.bind_fn("db_sqlite_ping", &db_sqlite_ping, {"extensionId", "connId"});
    table.bind_fn("db_sqlite_query", &db_sqlite_query,
                  {"extensionId", "connId", "sql", "params", "multiStatement", "maxRows", "queryId", "timeoutMs"});
    table.bind_fn("db_sqlite_query_multi", &db_sqlite_query_multi,
                  {"extensionId", "connId", "sql", "params", "contextSql", "maxRows", "queryId", "timeoutMs"});
    table.bind_fn("db_sqlite_execute_batch", &db_common::execute_batch_command<&db_sqlite_execute_batch_inner>,
                  {"extensionId", "connId", "statements"});
}

}  // namespace quorvy::db_sqlite
