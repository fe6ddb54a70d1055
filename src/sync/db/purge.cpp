// The sign-out purge: empties an account folder except what the user keeps,
// then clears the non-vault tables of a plain account database.
#include <algorithm>
#include <cerrno>

#include "common/log.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/db.hpp"
#include "sync/db/debug_form.hpp"
#include "sync/db/open.hpp"
#include "sync/db/signout.hpp"

namespace quorvy::sync {

namespace {

auto log() { return common::logger("quorvy::sync"); }

// Shared empty list that is handed out by reference, so it has to live as long as the program.
const std::vector<std::string> kNoKeeps;

// Uses symlink_status, so a link to a folder is not a folder here and the purge removes the link,
// not its target. A missing or unreadable path gives false too.
bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::is_directory(st);
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Removes a folder tree or a file; an entry that is already gone is fine.
std::expected<void, std::string> remove_entry(const fs::path& p, bool as_dir) {
    std::error_code ec;
    if (as_dir)
        fs::remove_all(p, ec);
    else
        fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected("failed to purge " + debug_form(p) + ": " + ec.message());
    return {};
}

// Decides by name alone what the purge of an account folder leaves untouched. The two prefixes
// cover the files SQLite puts beside a database: quorvy.db-wal stays, because it can hold
// committed pages that are not yet in the main file. mcp and team-drive stay unless the caller
// asks for local histories to go.
bool kept_entry(std::string_view name, bool remove_local_histories) {
    if (name == kDbFileName) return true;
    if (name.starts_with("quorvy.db-") || name.starts_with("quorvy.db.")) return true;
    if (name == "vault.snapshot.json" || name == "ssh") return true;
    if ((name == "mcp" || name == "team-drive") && !remove_local_histories) return true;
    return false;
}

// Accepts an id only if path parsing gives exactly one normal part. "abc" passes; "" has no part,
// "a/b" has two, "a/" ends in an empty one and "/a" starts with the root, so these are refused.
// The id gets joined to a folder path, where ".." would lead to the parent.
bool one_ordinary_component(std::string_view id) {
    const fs::path p(id);
    std::size_t n = 0;
    for (const auto& part : p) {
        if (part == "." || part == ".." || part == "/" || part.empty()) return false;
        ++n;
    }
    return n == 1;
}

// Tables that sign-out leaves in full. schema_migrations has to stay: without its rows the next
// open would run every migration again on tables that already exist.
const std::vector<std::string_view> kNeverCleared = {"vault_meta", "vault_items", "vault_device", "vault_incoming",
                                                     "schema_migrations"};

std::expected<std::vector<std::string>, std::string> column_strings(Connection& conn, std::string_view sql) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(stmt->column_text(0));
    }
    return out;
}

}  // namespace

std::string_view purge_mode_name(PurgeMode mode) {
    return mode == PurgeMode::Everything ? "Everything" : "KeepLocalOnly";
}

std::expected<bool, std::string> table_exists(Connection& conn, std::string_view name) {
    auto stmt = Statement::prepare(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int(0) > 0;
}

// Walks the rows of table_info, where column 1 is the column's name. A table that does not exist
// gives no rows and so false, not an error. The comparison is case-sensitive.
std::expected<bool, std::string> has_column(Connection& conn, std::string_view table, std::string_view column) {
    auto stmt = Statement::prepare(conn, "PRAGMA table_info(" + sql_identifier(table) + ")");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        if (stmt->column_text(1) == column) return true;
    }
}

namespace signout {

// Gathers the scope ids whose rows must survive when local-only data is kept: device scopes with
// extension documents, and scopes outside the vault with queued changes. A table the database
// lacks is skipped. With a document under device:x and outbox rows for w1, w1 and vault:a, the
// result is device:x, w1.
std::expected<std::vector<std::string>, std::string> keep_scope_ids(Connection& conn) {
    std::vector<std::string> out;
    const std::pair<const char*, const char*> sources[] = {
        {"extension_documents", "SELECT DISTINCT workspace_id FROM extension_documents WHERE workspace_id LIKE 'device:%'"},
        {"outbox", "SELECT DISTINCT workspace_id FROM outbox WHERE workspace_id NOT LIKE 'vault:%'"}};
    for (const auto& [table, sql] : sources) {
        auto exists = table_exists(conn, table);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) continue;
        auto ids = column_strings(conn, sql);
        if (!ids) return std::unexpected(ids.error());
        out.insert(out.end(), ids->begin(), ids->end());
    }
    std::sort(out.begin(), out.end());
    // std::unique drops only equal neighbours, so the sort has to come first; one id can come from
    // both sources.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Puts the ids in a temp table that each DELETE can test against in a subquery. It must run before
// any condition from keep_filter is used, and on the same connection, since other connections
// cannot see its temp tables. Dropping the table first makes a repeated call start empty.
std::expected<void, std::string> prepare_keep_set(Connection& conn) {
    if (auto r = conn.exec("DROP TABLE IF EXISTS temp.signout_keep;\n         CREATE TEMP TABLE signout_keep (ws TEXT PRIMARY KEY);");
        !r)
        return std::unexpected("sign-out keep-set failed: " + r.error());
    auto ids = keep_scope_ids(conn);
    if (!ids) return std::unexpected(ids.error());
    auto insert = Statement::prepare(conn, "INSERT OR IGNORE INTO temp.signout_keep (ws) VALUES (?1)");
    if (!insert) return std::unexpected("sign-out keep-set failed: " + insert.error());
    for (const auto& id : *ids) {
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        std::expected<void, std::string> r = insert->reset();
        if (r) r = insert->bind(1, id);
        if (r) {
            if (auto stepped = insert->step(); !stepped) r = std::unexpected(stepped.error());
        }
        if (!r) return std::unexpected("sign-out keep-set failed: " + r.error());
    }
    return {};
}

void drop_keep_set(Connection& conn) { (void)conn.exec("DROP TABLE IF EXISTS temp.signout_keep;"); }

// Gives the condition that picks the rows a table may lose, as text for a WHERE clause. workspaces
// is matched by its own id, other tables by workspace_id. With neither column the optional is
// empty, and the caller adds no keep condition for that table.
std::expected<std::optional<std::string>, std::string> keep_filter(Connection& conn, std::string_view table) {
    if (table == "workspaces") {
        auto id = has_column(conn, table, "id");
        if (!id) return std::unexpected(id.error());
        if (*id) return std::optional<std::string>("id NOT IN (SELECT ws FROM temp.signout_keep)");
    }
    auto ws = has_column(conn, table, "workspace_id");
    if (!ws) return std::unexpected(ws.error());
    if (*ws) return std::optional<std::string>("workspace_id NOT IN (SELECT ws FROM temp.signout_keep)");
    return std::optional<std::string>();
}

}  // namespace signout

// Empties a plain database in one transaction and then compacts it. Opening it through
// open_sync_db brings the schema up to date first. A failed delete rolls back all of them, while a
// failed VACUUM returns an error although the rows are already gone.
std::expected<void, std::string> clear_non_vault_tables(const fs::path& db_path, bool keep_local_only) {
    auto conn = open_sync_db(db_path);
    if (!conn) return std::unexpected(conn.error());
    // The opener sets no busy time-out, so without this a lock held by another connection would
    // make BEGIN IMMEDIATE fail at once. SQLite now waits up to 10 seconds.
    if (auto r = conn->exec("PRAGMA busy_timeout = 10000;"); !r)
        return std::unexpected("sign-out busy timeout failed: " + r.error());
    auto tables = column_strings(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    if (!tables) return std::unexpected("sign-out table scan failed: " + tables.error());
    auto virtuals =
        column_strings(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%'");
    if (!virtuals) return std::unexpected("sign-out table scan failed: " + virtuals.error());
    // SQLite's full-text search keeps its index in ordinary tables named after the virtual one: a
    // virtual table notes owns notes_data, notes_idx and so on. Deleting from those directly would
    // damage the index, so they leave the list, and the DELETE on notes updates them.
    std::vector<std::string> shadows;
    for (const auto& v : *virtuals)
        for (const char* suffix : {"_data", "_idx", "_content", "_docsize", "_config"}) shadows.push_back(v + suffix);
    std::erase_if(*tables, [&](const std::string& t) { return contains(shadows, t); });

    // IMMEDIATE takes the write lock up front, so no other connection can queue a change between
    // the reading of the keep set and the deletes.
    if (auto r = conn->exec("BEGIN IMMEDIATE"); !r) return std::unexpected("sign-out purge failed: " + r.error());
    const auto fail = [&](std::string message) -> std::expected<void, std::string> {
        (void)conn->exec("ROLLBACK");
        return std::unexpected(std::move(message));
    };
    if (keep_local_only) {
        if (auto r = signout::prepare_keep_set(*conn); !r) return fail(r.error());
    }
    for (const auto& table : *tables) {
        if (std::find(kNeverCleared.begin(), kNeverCleared.end(), table) != kNeverCleared.end()) continue;
        std::vector<std::string> filters;
        // Vault rows in these two tables stay in both modes.
        if (table == "outbox" || table == "sync_state") filters.emplace_back("workspace_id NOT LIKE 'vault:%'");
        if (keep_local_only) {
            auto filter = signout::keep_filter(*conn, table);
            if (!filter) return fail(filter.error());
            if (*filter) filters.push_back(**filter);
        }
        std::string sql = "DELETE FROM " + sql_identifier(table);
        // The conditions are joined with AND, so a row goes only if each one allows it. In keep
        // mode outbox gets both the vault condition and the keep condition, and as the keep set
        // already holds its ids outside the vault, none of its rows match.
        for (std::size_t i = 0; i < filters.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + filters[i];
        if (auto r = conn->exec(sql); !r) return fail("sign-out purge of " + table + " failed: " + r.error());
    }
    if (auto r = conn->exec("COMMIT"); !r) return fail("sign-out purge failed: " + r.error());
    if (keep_local_only) signout::drop_keep_set(*conn);
    // VACUUM cannot run inside a transaction, so it follows COMMIT. It rebuilds the file, so
    // deleted rows do not linger in free pages.
    if (auto r = conn->exec("VACUUM"); !r) return std::unexpected("sign-out vacuum failed: " + r.error());
    return {};
}

// Runs the whole sign-out for one account: it checks the ids, walks the account folder and clears
// the database last. Nothing is removed until the checks pass. The first removal that fails ends
// the purge with an error; what is already removed stays removed, and the database is not reached.
// A missing account folder counts as success.
std::expected<void, std::string> purge_account_root_keeping_all(const fs::path& root, std::string_view user_id,
                                                                PurgeMode mode,
                                                                const std::vector<std::string>& keep_mirror_ids,
                                                                const std::vector<std::string>& keep_scope_mirrors,
                                                                bool remove_local_histories) {
    if (!is_plain_path_segment(user_id) || !one_ordinary_component(user_id))
        return std::unexpected("refusing to purge a non-account-id path segment: " + debug_form(user_id));
    const bool keep_local = mode == PurgeMode::KeepLocalOnly;
    if (keep_local) {
        if (auto r = signout_mirrors::validate_keep_mirror_ids(keep_mirror_ids); !r) return r;
        if (auto r = signout_mirrors::validate_keep_mirror_ids(keep_scope_mirrors); !r) return r;
    }
    // In Everything mode the empty list takes over, so keep ids from the caller are neither
    // checked nor used.
    const auto& mirror_keeps = keep_local ? keep_mirror_ids : kNoKeeps;
    const auto& scope_keeps = keep_local ? keep_scope_mirrors : kNoKeeps;

    const fs::path account = account_root_for_id(root, user_id);
    std::error_code ec;
    fs::directory_iterator it(account, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return std::unexpected("failed to read " + debug_form(account) + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected("failed to read " + debug_form(account) + ": " + ec.message());
        const std::string name = lossy_utf8(it->path().filename().native());
        if (kept_entry(name, remove_local_histories)) continue;
        const bool is_dir = is_real_dir(it->path());
        const bool mirror = name == "workspace-mirror" || name == "scope-mirror";
        const auto& keep = signout_mirrors::kept_in(name, mirror_keeps, scope_keeps);
        // If local histories stay, a mirror folder keeps its git repositories and the listed
        // folders. If they go, only listed folders stay, and with an empty list the mirror is
        // removed whole. A link in the mirror's place fails is_dir and is removed as a link.
        if (mirror && !remove_local_histories && is_dir) {
            auto kept = signout_mirrors::purge_mirror_dir_keeping_repos(it->path(), keep);
            if (!kept) return std::unexpected(kept.error());
            if (!kept->empty()) log()->warn("sign-out: keeping {} git repositories in {}", kept->size(), name);
            continue;
        }
        if (mirror && !keep.empty() && is_dir) {
            if (auto r = signout_mirrors::purge_mirror_dir_keeping(it->path(), keep); !r) return r;
            continue;
        }
        if (auto r = remove_entry(it->path(), is_dir); !r) return r;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done. This check tells that case from a complete walk.
    if (ec) return std::unexpected("failed to read " + debug_form(account) + ": " + ec.message());

    const fs::path db = account / kDbFileName;
    if (!fs::exists(fs::status(db, ec))) return {};
    // No key is passed in here, so an encrypted database stays as it is.
    if (crypto::encryption_enabled(db)) return {};
    // A failure to clear the tables is only logged; the purge still reports success, with the
    // database left in place.
    if (auto r = clear_non_vault_tables(db, keep_local); !r)
        log()->warn("sign-out: keeping {} whole, could not clear it: {}", debug_form(db), r.error());
    return {};
}

namespace signout_mirrors {

// An id is 1 to 128 characters of letters, digits, - and _. One bad id refuses the whole list, so
// the purge can stop before it has removed anything.
std::expected<void, std::string> validate_keep_mirror_ids(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        bool ok = !id.empty() && id.size() <= 128 && one_ordinary_component(id);
        // isalnum is undefined for negative values, and a plain char can be negative for bytes
        // above 127, hence the cast.
        for (char c : id)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) ok = false;
        if (!ok) return std::unexpected("refusing to keep a non-workspace-id mirror folder: " + debug_form(id));
    }
    return {};
}

// Returns a reference to one of the arguments or to the shared empty list, so the vectors passed
// in must outlive the result.
const std::vector<std::string>& kept_in(std::string_view mirror_folder, const std::vector<std::string>& keep_mirror_ids,
                                        const std::vector<std::string>& keep_scope_mirrors) {
    if (mirror_folder == "workspace-mirror") return keep_mirror_ids;
    if (mirror_folder == "scope-mirror") return keep_scope_mirrors;
    return kNoKeeps;
}

// A .git that is a file or a link does not make the folder a repository here.
bool is_repo(const fs::path& folder) { return is_real_dir(folder) && is_real_dir(folder / ".git"); }

// An unreadable folder gives an empty list, and a read error partway gives the names found until
// then.
std::vector<std::string> repos_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_repo(it->path())) out.push_back(lossy_utf8(it->path().filename().native()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// Walks a mirror folder; keep(entry, name, is_dir) says whether an entry stays.
template <class Keep>
std::expected<void, std::string> purge_children(const fs::path& folder, Keep&& keep) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return std::unexpected("failed to read " + debug_form(folder) + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected("failed to read " + debug_form(folder) + ": " + ec.message());
        const std::string raw_name = it->path().filename().native();
        const bool is_dir = is_real_dir(it->path());
        // keep is asked about real folders only, so a plain file or a link is removed even if its
        // name is listed. It gets the raw file name, since the lossy form could differ from the
        // listed one.
        if (is_dir && keep(it->path(), raw_name)) continue;
        if (auto r = remove_entry(it->path(), is_dir); !r) return r;
    }
    if (ec) return std::unexpected("failed to read " + debug_form(folder) + ": " + ec.message());
    return {};
}

}  // namespace

// The callback given to purge_children does more than answer: each folder that stays also loses
// its .local.yaml files and joins the result. The names come back sorted and in lossy UTF-8 form.
std::expected<std::vector<std::string>, std::string> purge_mirror_dir_keeping_repos(const fs::path& folder,
                                                                                    const std::vector<std::string>& keep) {
    std::vector<std::string> kept;
    auto r = purge_children(folder, [&](const fs::path& entry, const std::string& name) {
        if (!contains(keep, name) && !is_repo(entry)) return false;
        strip_secret_sidecars(entry);
        kept.push_back(lossy_utf8(name));
        return true;
    });
    if (!r) return std::unexpected(r.error());
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Goes by the list alone, so a git repository that is not on it is removed too.
std::expected<void, std::string> purge_mirror_dir_keeping(const fs::path& folder, const std::vector<std::string>& keep) {
    const std::string folder_name = lossy_utf8(folder.filename().native());
    return purge_children(folder, [&](const fs::path&, const std::string& name) {
        if (!contains(keep, name)) return false;
        log()->warn("sign-out: keeping local-only history {}/{}", folder_name, lossy_utf8(name));
        return true;
    });
}

// Removes .local.yaml files at every depth and passes over errors without reporting them. .git is
// skipped, so a repository's own data is not changed. Links are neither followed nor removed,
// which keeps the walk inside the folder.
void strip_secret_sidecars(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        const auto st = it->symlink_status(type_ec);
        if (type_ec) continue;
        const std::string name = lossy_utf8(it->path().filename().native());
        if (fs::is_directory(st)) {
            if (name != ".git") strip_secret_sidecars(it->path());
        } else if (!fs::is_symlink(st) && name.ends_with(".local.yaml")) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

}  // namespace signout_mirrors

}  // namespace quorvy::sync
