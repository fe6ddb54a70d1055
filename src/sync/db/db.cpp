/*
 * Keeps one account database open and ties it to the account it belongs to. SyncDb methods take
 * the lock, check that something is held, then copy a field out or change the held record.
 * switch_to replaces path, owner and connection together, while close_current drops just the
 * connection. The free functions derive folder paths from an account id and keep the last user id
 * in a small JSON file, written through a temporary file and a rename.
 */
#include "sync/db/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <iterator>

#include "common/atomic_write.hpp"
#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/debug_form.hpp"
#include "sync/db/open.hpp"

namespace quorvy::sync {

namespace {
auto log() { return common::logger("quorvy::sync"); }
}  // namespace

// The id becomes one folder name below users, so "a.b" passes while "a/b" and ".." do not. An
// embedded NUL is refused as well, because system calls would end the path there.
bool is_plain_path_segment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::optional<DbTarget> DbTarget::user_checked(std::string id) {
    if (!is_plain_path_segment(id)) return std::nullopt;
    return DbTarget(std::move(id));
}

const std::string& DbTarget::user_id() const {
    // Static, so the returned reference stays valid when there is no user id to refer to.
    static const std::string empty;
    return user_ ? *user_ : empty;
}

std::string DbTarget::account_id() const { return user_ ? *user_ : std::string(kLocalAccountId); }

std::string DbTarget::describe() const { return user_ ? "User(" + debug_form(*user_) + ")" : "Local"; }

std::expected<fs::path, std::string> SyncDb::current_path() {
    auto guard = db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    // Tests for a held record, not for a live connection: a locked or closed database still
    // reports its path.
    if (!**guard) return std::unexpected(std::string(kUnavailable));
    return (**guard)->path;
}

std::expected<std::optional<DbTarget>, std::string> SyncDb::current_owner() {
    auto guard = db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    // Holding nothing is a valid answer here, an empty optional, whereas current_path treats it as
    // an error.
    if (!**guard) return std::optional<DbTarget>();
    return std::optional<DbTarget>((**guard)->owner);
}

// Reads both under one lock, so they describe the same database; two separate calls could fall on
// either side of a switch.
std::expected<std::pair<DbTarget, fs::path>, std::string> SyncDb::current_owner_and_path() {
    auto guard = db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    if (!**guard) return std::unexpected(std::string(kUnavailable));
    return std::pair<DbTarget, fs::path>((**guard)->owner, (**guard)->path);
}

std::expected<common::SecretBytes, std::string> SyncDb::current_key_text() {
    auto guard = db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    if (!**guard) return std::unexpected(std::string(kUnavailable));
    return (**guard)->key_text;
}

// The lock is held from the checkpoint to the replacement, so no with_conn body runs halfway
// through a switch.
std::expected<void, std::string> SyncDb::switch_to(const DbTarget& target, const fs::path& path) {
    bool locked = false;
    {
        auto guard = db.lock("sync db");
        if (!guard) return std::unexpected(std::string(kLockPoisoned));
        Held& held = **guard;
        if (held && held->conn) {
            // Moves the write-ahead log into the main file and empties it. A failure is only
            // logged, and the switch goes on.
            if (auto r = held->conn.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r)
                log()->warn("sync: wal_checkpoint before switch failed (continuing): {}", r.error());
        }
        const fs::path parent = path.parent_path();
        std::error_code ec;
        if (!parent.empty()) fs::create_directories(parent, ec);
        if (ec) return std::unexpected("mkdir " + debug_form(parent) + " failed: " + ec.message());
        auto opened = open_or_lock(path);
        // Returns before held is assigned, which is what keeps the previous database open when the
        // new one fails.
        if (opened.error) return std::unexpected(*opened.error);
        locked = opened.locked;
        // Assigning over the old record closes its connection through Connection's move
        // assignment. key_text is not given, so it starts empty.
        held = OpenDb{path, target, std::move(opened.conn)};
    }
    // The guard's scope has ended, so the callback may call SyncDb methods without meeting a lock
    // this thread already holds.
    if (locked && on_locked_) on_locked_();
    return {};
}

std::expected<void, std::string> SyncDb::close_current() {
    auto guard = db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    // The record itself stays, so with_conn now fails while current_path and current_owner still
    // answer. Nothing held counts as success, and on_locked_ is not called.
    if (**guard) (**guard)->conn.close();
    return {};
}

// The id must be a plain segment: joining an absolute path would discard root, and ".." would
// climb out of users.
fs::path account_root_for_id(const fs::path& root, std::string_view user_id) { return root / "users" / user_id; }

// With root /data, the local account gives /data/users/_local/quorvy.db.
fs::path path_for_target(const fs::path& root, const DbTarget& target) {
    return account_root_for_id(root, target.account_id()) / kDbFileName;
}

std::expected<SyncDb*, std::string> account_db(const framework::AppHandle& app) {
    if (auto* db = app.try_state<SyncDb>()) return db;
    return std::unexpected(std::string(kUnavailableOrLocked));
}

// The lock is released before returning, so the account may change before the answer is used. Work
// that must stay with one account hands this value to with_conn_if_owner, which compares it again
// under the lock.
DbTarget current_target(const framework::AppHandle& app) {
    auto state = account_db(app);
    if (!state) return DbTarget::local();
    auto owner = (*state)->current_owner();
    if (!owner || !*owner) return DbTarget::local();
    return **owner;
}

std::expected<fs::path, std::string> app_local_data_dir(const framework::AppHandle& app) {
    const fs::path& root = app.paths().app_local_data;
    if (root.empty()) return std::unexpected(std::string("no local data folder for this application"));
    return root;
}

// Takes the SyncDb lock through current_target, so it must not be called from a with_conn body.
std::expected<fs::path, std::string> account_dir(const framework::AppHandle& app) {
    auto root = app_local_data_dir(app);
    if (!root) return std::unexpected("App data path unavailable: " + root.error());
    const fs::path dir = account_root_for_id(*root, current_target(app).account_id());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create account directory: " + ec.message());
    return dir;
}

std::expected<void, std::string> write_device_json(const fs::path& root, const std::optional<std::string>& user_id) {
    const fs::path target = root / "device.json";
    if (!target.has_parent_path()) return std::unexpected(std::string("device.json path has no parent dir"));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected("device.json dir create failed: " + ec.message());
    // Without an id the file is still written, as {}, which replaces any earlier id and reads back
    // as none.
    std::string text = "{}";
    if (user_id) {
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        doc["lastUserId"] = *user_id;
        text = doc.dump(2);
    }
    // One writer at a time (the account switch lock, or the start before any
    // command): a fixed temporary name, whose leftover the next write replaces.
    fs::path temp = target;
    temp += ".tmp";
    if (auto written = common::write_atomic_steps(target, text, 0644, temp); !written) {
        if (written.error().step == common::AtomicWriteError::Step::Rename)
            return std::unexpected("device.json swap failed: " + written.error().system_text);
        return std::unexpected("device.json write failed: " + written.error().text);
    }
    // Syncing the folder makes the rename itself last through a power loss. It is best effort: if
    // the folder cannot be opened, the call still succeeds.
    if (const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// A missing file, bad JSON, a non-object and a non-string id all give none, so callers cannot tell
// them apart. The id is returned as stored, without the is_plain_path_segment check.
std::optional<std::string> read_device_json(const fs::path& root) {
    // At most 16 MiB: one small record this program wrote.
    fs_guard::RegularFileStream in(root / "device.json", std::uint64_t{16} << 20);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = common::json::read(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("lastUserId");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace quorvy::sync
