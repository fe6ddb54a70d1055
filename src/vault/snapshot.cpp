#include "vault/snapshot.hpp"

#include <iterator>
#include <sqlite3.h>

#include "common/atomic_write.hpp"
#include "common/json_canonical.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/db.hpp"

namespace quorvy::vault {
namespace {

namespace fs = std::filesystem;
using common::json::Json;
using Err = std::unexpected<std::string>;

auto log() { return common::logger("quorvy::vault::snapshot"); }

std::optional<std::string> read_whole(const fs::path& path) {
    fs_guard::RegularFileStream in(path);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

Json to_json(const VaultSnapshot& s) {
    Json items = Json::array();
    for (const auto& row : s.items) items.push_back(to_json(row));
    Json o = Json::object();
    o["meta"] = to_json(s.meta);
    o["items"] = std::move(items);
    return o;
}

std::expected<VaultSnapshot, std::string> snapshot_from_json(const Json& v) {
    if (!v.is_object()) return Err(common::invalid_type(v, "struct VaultSnapshot"));
    auto meta = v.find("meta");
    if (meta == v.end()) return Err(common::missing_field("meta"));
    auto items = v.find("items");
    if (items == v.end()) return Err(common::missing_field("items"));
    if (!items->is_array()) return Err(common::invalid_type(*items, "a sequence"));
    VaultSnapshot s;
    auto m = meta_row_from_json(*meta);
    if (!m) return Err(m.error());
    s.meta = std::move(*m);
    for (const auto& item : *items) {
        auto row = item_row_from_json(item);
        if (!row) return Err(row.error());
        s.items.push_back(std::move(*row));
    }
    return s;
}

std::expected<std::string, std::string> snapshot_bytes(const VaultSnapshot& s) {
    return common::json::write_compact(to_json(s));
}

std::expected<fs::path, std::string> snapshot_path_for_conn(Connection& conn) {
    const char* name = conn ? sqlite3_db_filename(conn.handle(), "main") : nullptr;
    if (!name || !*name || std::string_view(name) == ":memory:")
        return Err(std::string("no on-disk database path for snapshot"));
    const fs::path db(name);
    if (!db.has_parent_path()) return Err(std::string("database path has no parent directory"));
    return db.parent_path() / kSnapshotFile;
}

std::expected<std::optional<VaultSnapshot>, std::string> build_snapshot(Connection& conn, std::string_view scope) {
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return std::optional<VaultSnapshot>{};
    auto items = item_rows_of(conn, scope);
    if (!items) return Err(items.error());
    return std::optional(VaultSnapshot{std::move(**meta), std::move(*items)});
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
    if (!path.has_parent_path()) return Err(std::string("snapshot path has no parent dir"));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err("snapshot dir create failed: " + ec.message());
    // The account folder is the owner's alone, like the files in it.
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    // Owner-only: the file carries the key block and item names in plaintext.
    // A single writer (the account database lock), so the temporary name is fixed.
    fs::path temp = path;
    temp.replace_extension(".json.tmp");
    if (auto w = common::write_atomic_steps(path, bytes, 0600, temp); !w) {
        if (w.error().step == common::AtomicWriteError::Step::Rename)
            return Err("snapshot swap failed: " + w.error().system_text);
        return Err("snapshot write failed: " + w.error().text);
    }
    return {};
}

void refresh_snapshot_for_conn(Connection& conn, std::string_view scope) {
    auto path = snapshot_path_for_conn(conn);
    if (!path) {
        log()->warn("vault: snapshot path unavailable: {}", path.error());
        return;
    }
    auto snapshot = build_snapshot(conn, scope);
    if (!snapshot) {
        log()->warn("vault: snapshot refresh failed: {}", snapshot.error());
        return;
    }
    if (!*snapshot) return;
    auto bytes = snapshot_bytes(**snapshot);
    if (!bytes) {
        log()->warn("vault: snapshot refresh failed: {}", bytes.error());
        return;
    }
    if (auto previous = read_whole(*path)) (void)write_atomic(path->parent_path() / kSnapshotBackupFile, *previous);
    if (auto w = write_atomic(*path, *bytes); !w) log()->warn("vault: snapshot refresh failed: {}", w.error());
}

bool snapshot_backup_exists(const framework::AppHandle& app) {
    auto dir = sync::account_dir(app);
    if (!dir) return false;
    std::error_code ec;
    return fs::exists(*dir / kSnapshotBackupFile, ec);
}

}  // namespace quorvy::vault
