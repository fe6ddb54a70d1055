#include "sync/db/open.hpp"

#include <sqlite3.h>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/debug_form.hpp"
#include "sync/db/schema.hpp"

namespace quorvy::sync {

namespace {
auto log() { return common::logger("quorvy::sync"); }
// NOMUTEX turns off SQLite's lock on the connection, so two threads must not use one connection at
// the same time.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}  // namespace

std::expected<Connection, std::string> open_raw(const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, kOpenFlags, nullptr);
    Connection conn(handle);
    if (rc != SQLITE_OK) {
        std::string why = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        return std::unexpected("open " + debug_form(path) + " failed: " + why);
    }
    return conn;
}

std::expected<Connection, std::string> open_sync_db(const std::filesystem::path& path,
                                                    std::optional<std::string_view> key_text) {
    auto conn = open_raw(path);
    if (!conn) return conn;
    if (key_text) {
        // The key has to be set before any statement reads the file, so this comes ahead of the
        // journal mode.
        std::string statement = "PRAGMA key = '" + escape_sql_string(*key_text) + "';";
        auto keyed = conn->exec(statement);
        // Done before the result is checked, so this buffer is overwritten when keying fails too.
        common::wipe(statement.data(), statement.size());
        if (!keyed) return std::unexpected("keying failed: " + keyed.error());
    }
    if (auto r = conn->exec("PRAGMA journal_mode = WAL;"); !r) return std::unexpected("WAL failed: " + r.error());
    if (auto r = conn->exec("PRAGMA foreign_keys = ON;"); !r) return std::unexpected("foreign_keys failed: " + r.error());
    if (auto r = conn->exec("PRAGMA synchronous = NORMAL;"); !r)
        return std::unexpected("synchronous failed: " + r.error());
    if (auto r = schema::apply_migrations(*conn); !r) return std::unexpected(r.error());
    return conn;
}

OpenOrLock open_or_lock(const std::filesystem::path& path) {
    OpenOrLock out;
    if (crypto::encryption_enabled(path)) {
        std::error_code ec;
        bool plain = false;
        if (std::filesystem::exists(path, ec)) {
            // SQLite does not read the file's content on opening, so an encrypted one gets through
            // open_raw. Counting sqlite_master forces a read, which fails unless the file is plain
            // SQLite.
            if (auto probe = open_raw(path)) plain = probe->query_int("SELECT COUNT(*) FROM sqlite_master").has_value();
        }
        // A missing database with encryption enabled also ends here as locked, so no new plain
        // file is created in its place.
        if (!plain) {
            out.locked = true;
            return out;
        }
        log()->warn("sync: stale keyparams sidecar over a plaintext db \u2014 removing (interrupted enable)");
        crypto::remove_sidecar(path);
    }
    auto conn = open_sync_db(path);
    if (conn)
        out.conn = std::move(*conn);
    else
        out.error = conn.error();
    return out;
}

}  // namespace quorvy::sync
