/*
 * Prepares the app data folder and opens one account database at launch. init calls start_at,
 * which sweeps leftovers, clears the old root-level data once, picks the account, discards a
 * half-copied database and then opens the file or finds it locked. The clean-up comes first so
 * that the open does not pick up a partial copy. A database that is locked or fails to open does
 * not stop the launch: the result still goes into the SyncDb that the app manages.
 */
#include "sync/db/startup.hpp"

#include <algorithm>
#include <fstream>

#include "common/atomic_write.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/debug_form.hpp"
#include "sync/db/open.hpp"

namespace quorvy::sync {

namespace {

auto log() { return common::logger("quorvy::sync"); }

void remove_file_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

void remove_tree_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Runs until the marker file exists under root. The marker is written last, so a run that is cut
// short starts over at the next launch, where entries already gone do no harm.
void purge_old_root_layout(const fs::path& root) {
    const fs::path marker = root / ".pre-account-root-purged";
    std::error_code ec;
    if (fs::exists(marker, ec) && !ec) return;

    for (std::string_view prefix : {std::string_view("vault.snapshot.json"), std::string_view("passkey-activity.jsonl")}) {
        remove_file_quietly(root / prefix);
        fs::directory_iterator it(root, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec) || type_ec) continue;
            // The match is by prefix, so vault.snapshot.json.tmp goes along with
            // vault.snapshot.json. Only entries directly under root are looked at, not those in
            // account folders.
            if (lossy_utf8(it->path().filename().native()).starts_with(prefix)) remove_file_quietly(it->path());
        }
    }
    for (const char* folder : {"certs", "scripts", "temp/responses", "temp/history", "temp/workspace-tabs"})
        remove_tree_quietly(root / folder);
    fs::directory_iterator ext(root / "extensions", ec);
    if (!ec) {
        for (; ext != fs::directory_iterator(); ext.increment(ec)) {
            if (ec) break;
            for (const char* name : {"storage.json", "boards"}) {
                // For a filled boards folder this first call fails quietly, and the next one
                // clears the tree.
                remove_file_quietly(ext->path() / name);
                remove_tree_quietly(ext->path() / name);
            }
        }
    }
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (!out) {
        log()->warn("sync: could not record the pre-account-root purge marker (it will re-run next launch): {}",
                    std::error_code(errno, std::generic_category()).message());
    }
}

// The account folders under root, by name.
std::vector<fs::path> account_folders(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(root / "users", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // symlink_status reports a link as a link, so a linked account folder is left out and the
        // sweeps do not reach through it.
        if (it->symlink_status(kind).type() == fs::file_type::directory) out.push_back(it->path());
    }
    std::ranges::sort(out);
    return out;
}

// The folders right under dir, never through a link.
std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->symlink_status(kind).type() == fs::file_type::directory) out.push_back(it->path());
    }
    std::ranges::sort(out);
    return out;
}

// An attachment's record "<id>.json", its id sixteen hex digits; the stored
// copies beside it carry the user's own file names.
bool is_attachment_record(std::string_view target) {
    constexpr std::size_t id = 16;
    // Sixteen digits and the 5 characters of ".json" make a length of 21.
    return target.size() == id + 5 && target.ends_with(".json") &&
           target.substr(0, id).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// An attachment's copy cut short: ".<32 lowercase hex digits>.part", a name
// no stored copy ("<id>-<name>") or record has.
std::vector<std::string> attachment_copies_cut_short(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::size_t hex = 32;
        // The dot, 32 digits and the 5 characters of ".part" make 38, hence hex + 6.
        if (name.size() == hex + 6 && name.front() == '.' && name.ends_with(".part") &&
            name.substr(1, hex).find_first_not_of("0123456789abcdef") == std::string::npos)
            out.push_back(name);
    }
    std::ranges::sort(out);
    return out;
}

// An attachment's copy "<id>-<name>" that its record "<id>.json" does not
// name: a store cut short before it wrote the record, or before it removed
// the copy the new record replaced. One whose record is there but cannot be
// read stays.
std::vector<std::string> attachment_copies_without_record(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::size_t id = 16;
        std::error_code kind;
        // At least one character must follow the dash, so the shortest name that passes has 18.
        // The id is checked by building the record name from it. Links and folders are passed
        // over.
        if (name.size() <= id + 1 || name[id] != '-' || !is_attachment_record(name.substr(0, id) + ".json") ||
            it->symlink_status(kind).type() != fs::file_type::regular)
            continue;
        const fs::path record = dir / (name.substr(0, id) + ".json");
        if (!fs::exists(fs::symlink_status(record, kind))) {
            out.push_back(name);
            continue;
        }
        // Read only as a regular file: a FIFO at the record's name holds no start.
        fs_guard::RegularFileStream in(record, 1u << 20);
        std::string text;
        // At most 1 MiB of the record is read. A longer one is cut, normally does not parse, and
        // so its copy stays.
        text.resize(1u << 20);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        // With exceptions off, bad JSON gives a discarded value, which is not an object, so the
        // copy is not listed.
        const auto doc = common::json::Json::parse(text, nullptr, false);
        const auto named = doc.is_object() ? doc.find("name") : doc.end();
        // For the copy "0123456789abcdef-a.txt", a record that names b.txt makes it a leftover,
        // and one that names a.txt keeps it. A record without a string under "name" keeps it too.
        if (doc.is_object() && named != doc.end() && named->is_string() &&
            name.substr(id + 1) != named->get<std::string>())
            out.push_back(name);
    }
    std::ranges::sort(out);
    return out;
}

// True for whatever exists at the path, through links as well; an error counts as absent.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// Tries three choices in order: the account from read_device_json, if its id is a plain path
// segment and its database exists; then an account folder that has both a database and a
// .handoff-in-progress marker; then the local account. The local database need not exist, because
// the open creates it.
std::pair<DbTarget, fs::path> choose_account(const fs::path& root) {
    if (auto last = read_device_json(root); last && is_plain_path_segment(*last)) {
        const DbTarget target = DbTarget::user(*last);
        const fs::path path = path_for_target(root, target);
        if (is_file(path)) return {target, path};
    }
    std::error_code ec;
    fs::directory_iterator it(root / "users", ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            // The local account is the fallback below, so a marker in its folder must not select
            // it here.
            if (name == kLocalAccountId) continue;
            if (is_file(it->path() / kDbFileName) && is_file(it->path() / ".handoff-in-progress")) {
                const DbTarget target = DbTarget::user(lossy_utf8(name));
                return {target, path_for_target(root, target)};
            }
        }
    }
    return {DbTarget::local(), path_for_target(root, DbTarget::local())};
}

}  // namespace

void discard_partial_copy(const fs::path& db_path) {
    const fs::path marker = db_path.string() + ".copying";
    std::error_code ec;
    if (!fs::exists(marker, ec) || ec) return;
    log()->warn("sync: {} has a stale .copying marker beside it (a prior cross-volume hand-off copy was interrupted) "
                "\u2014 discarding the partial file so this does not get stuck reopening it; the hand-off's own source "
                "is never deleted until after that copy is size-verified (copy_then_delete), so no data is lost",
                debug_form(db_path));
    // The marker goes last: if the launch stops between these removals, it is still there and the
    // next start finishes the job. The -wal and -shm files go with the database, since they belong
    // to the discarded copy and not to a file created later at the same path.
    remove_file_quietly(db_path);
    remove_file_quietly(db_path.string() + "-wal");
    remove_file_quietly(db_path.string() + "-shm");
    remove_file_quietly(marker);
}

// Works from known folders and names, not from a walk of the whole tree, so a new place for
// temporary files has to be added here by hand. The result holds the full path of each removed
// entry.
std::vector<fs::path> sweep_leftovers(const fs::path& root) {
    std::vector<fs::path> removed;
    const auto sweep = [&](const fs::path& folder, const std::vector<std::string>& fixed, bool by_form = true) {
        for (const auto& name : common::sweep_leftovers(folder, fixed, by_form)) removed.push_back(folder / name);
    };
    const std::string db(kDbFileName);
    const auto accounts = account_folders(root);
    // What holds a salt, a wrapped key or a key block goes first, in every account.
    for (const auto& account : accounts)
        sweep(account, {crypto::sidecar_path(account / db).filename().string() + ".tmp", "vault.snapshot.json.tmp",
                        "vault.snapshot.json.json.tmp", "vault.snapshot.pre-rekey.json.tmp"},
              false);
    for (const auto& account : accounts) {
        sweep(account, {db + ".rewrite-tmp", db + ".rewrite-tmp-journal"});
        // The settings files' own fixed temporary names, and the atomic writer's.
        for (const auto& [sub, fixed] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"agent", {"worktrees.json.tmp", "code_roots.json.tmp"}},
                 {"mcp", {"settings.json.tmp"}},
                 {"ssh", {}},
                 {"team-drive", {"settings.json.tmp"}},
                 {"team-drive/moves", {}},
                 {"terminal", {}},
                 {"terminal/mcp", {}},
                 {"scripts/db", {}}})
            sweep(account / sub, fixed);
        // Removals a kill cut short: an extension's data, a chat's attachments.
        for (const char* sub : {"extensions", "agent-attachments"})
            for (const auto& name : fs_guard::sweep_removals(account / sub)) removed.push_back(account / sub / name);
        // Folders named by what they hold: a script scope, an extension and its boards, a chat.
        for (const auto& scope : subfolders(account / "scripts" / "db")) sweep(scope, {});
        for (const auto& extension : subfolders(account / "extensions")) {
            sweep(extension, {});
            sweep(extension / "boards", {});
        }
        for (const auto& chat : subfolders(account / "agent-attachments")) {
            for (const auto& name : common::sweep_leftovers(chat, {}, true, is_attachment_record))
                removed.push_back(chat / name);
            // The two attachment helpers only list names; sweep does the removing, so these
            // entries reach the result and the log like the others.
            sweep(chat, attachment_copies_cut_short(chat), false);
            sweep(chat, attachment_copies_without_record(chat), false);
        }
    }
    sweep(root, {"device.json.tmp"});
    // The extension bundles' own removals.
    for (const auto& name : fs_guard::sweep_removals(root / "extensions")) removed.push_back(root / "extensions" / name);
    sweep(root / "app-settings", {});
    sweep(root / "mcp", {});
    // The remote replacements' records.
    sweep(root / "ftp", {});
    for (const auto& p : removed) log()->info("sync: removed the leftover {}", debug_form(p));
    return removed;
}

std::vector<fs::path> sweep_config_leftovers(const fs::path& app_config) {
    std::vector<fs::path> removed;
    for (const auto& name : common::sweep_leftovers(app_config, {"external_editors.json.tmp"})) {
        removed.push_back(app_config / name);
        log()->info("sync: removed the leftover {}", debug_form(removed.back()));
    }
    return removed;
}

// Without a root the result is a default Startup. Otherwise held carries the path and target even
// if the database is locked or failed to open, so the choice of account is not lost. on_locked may
// be empty and is called only for a locked database.
Startup start_at(const std::expected<fs::path, std::string>& root_or_error, const std::function<void()>& on_locked) {
    Startup out;
    if (!root_or_error) {
        log()->error("sync: app data dir unavailable: {}", root_or_error.error());
        return out;
    }
    const fs::path& root = *root_or_error;
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) log()->error("sync: app data dir create failed: {}", ec.message());

    (void)sweep_leftovers(root);
    purge_old_root_layout(root);
    auto [target, path] = choose_account(root);
    // SQLite creates a missing database file but not its parent folder, which is absent on a first
    // launch.
    fs::create_directories(path.parent_path(), ec);
    if (ec) log()->error("sync: db parent dir create failed: {}", ec.message());
    // Has to come before the open, which would otherwise take the partial file for a real
    // database.
    discard_partial_copy(path);
    // A rewrite cut short by a crash may have left copies; some of them are plain text.
    crypto::remove_rewrite_leftovers(path);

    auto opened = open_or_lock(path);
    if (opened.locked) {
        log()->info("sync: db is encrypted and locked");
        if (on_locked) on_locked();
    } else if (opened.error) {
        log()->error("sync: db open failed ({}): {}", debug_form(path), *opened.error);
    }
    // For a locked or failed open, the connection moved here is the default one from OpenOrLock.
    out.held = OpenDb{path, target, std::move(opened.conn)};
    out.chosen = target;
    return out;
}

std::optional<DbTarget> init(framework::AppHandle& app) {
    framework::AppHandle* handle = &app;
    // Holds a pointer to app and is also passed to the SyncDb, so app must stay alive for as long
    // as the callback can be called. Exceptions from emit are swallowed, so a failed event does
    // not end the launch.
    const auto emit_locked = [handle] {
        try {
            handle->emit("sync:locked", nlohmann::ordered_json::object());
        } catch (...) {
        }
    };
    // An empty path is skipped, because names joined to it would be relative to the working
    // directory.
    if (!app.paths().app_config.empty()) (void)sweep_config_leftovers(app.paths().app_config);
    Startup started = start_at(app_local_data_dir(app), emit_locked);
    app.manage_emplace<SyncDb>(std::move(started.held), emit_locked);
    return started.chosen;
}

}  // namespace quorvy::sync
