// Turning encryption at rest on and off: the whole file is exported by
// SQLCipher into a new file under the new key, verified, then renamed over
// the old one, with a backup taken first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/secret.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/backup.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/open.hpp"

namespace quorvy::sync::crypto {

namespace {

// Guards the hook slot, which set_rewrite_hook may replace while a rewrite on another thread reads
// it.
std::mutex hook_mutex;
RewriteHook& hook_slot() {
    static RewriteHook hook;
    return hook;
}

// Copies the hook under the lock and calls it after the lock is released, so a hook that itself
// calls set_rewrite_hook does not deadlock. An empty hook is skipped.
void at(RewritePoint point, const fs::path& rewrite_file) {
    RewriteHook hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = hook_slot();
    }
    if (hook) hook(point, rewrite_file);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives characters rather
// than bytes: "é" is C3 A9 and counts as 1.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

using Counts = std::vector<std::pair<std::string_view, std::int64_t>>;

// Page cache of the connection that verifies a rewritten file, in KiB; freed when it closes.
constexpr std::int64_t kVerifyCacheKib = 256 * 1024;

// The counts come out in the order of row_count_tables, so two results can be compared with a
// plain !=. The first query that fails ends the count with an error.
std::expected<Counts, std::string> count_rows(Connection& conn) {
    Counts out;
    for (std::string_view table : row_count_tables()) {
        auto n = conn.query_int("SELECT COUNT(*) FROM " + sql_identifier(table));
        if (!n) return std::unexpected("count " + std::string(table) + " failed: " + n.error());
        out.emplace_back(table, *n);
    }
    return out;
}

// Renders counts for the error text, such as [("outbox", 3), ("sync_state", 1)].
std::string describe(const Counts& counts) {
    std::string out = "[";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i) out += ", ";
        out += "(\"" + std::string(counts[i].first) + "\", " + std::to_string(counts[i].second) + ")";
    }
    return out + "]";
}

// Starts the disk writes of a file while another thread is still writing it, so that the flush
// at its end finds little left to write. It only ever reads the path, which may not exist yet.
class EarlyWriteback {
public:
    // Without a thread to start, the writes simply all wait for the flush.
    explicit EarlyWriteback(fs::path path) : path_(std::move(path)) {
        try {
            // Started in the constructor body, when the mutex, condition and flag that run() uses
            // already exist.
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    EarlyWriteback(const EarlyWriteback&) = delete;
    EarlyWriteback& operator=(const EarlyWriteback&) = delete;
    ~EarlyWriteback() {
        {
            // Set under the mutex, so the change cannot slip between run()'s test of stop_ and its
            // wait, where the notification would be lost.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        // Destroying a thread that is still joinable ends the process, hence the join; when the
        // start failed there is nothing to join.
        if (worker_.joinable()) worker_.join();
    }

private:
    // Wakes every 50 ms until stop_ is set. The descriptor belongs to this thread alone, which
    // closes it on the way out.
    void run() {
        int fd = -1;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) break;
            }
            // Tried again on each round, since the export may not have created the file yet.
            if (fd < 0) fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // Offset 0 with length 0 covers the file to its end, however far it has grown. The
            // call starts the writes without making anything durable, so its result is ignored and
            // sync_file must still follow.
            if (fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        if (fd >= 0) ::close(fd);
    }

    fs::path path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread worker_;
};

// Flushes a file that was written without syncs to the disk.
std::expected<void, std::string> sync_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(std::error_code(err, std::generic_category()).message());
    return {};
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Takes SQLite's side files along with the database, so that a later file of the same name does
// not meet the journals of this one.
void remove_with_journals(const fs::path& p) {
    remove_quietly(p);
    remove_quietly(p.string() + "-wal");
    remove_quietly(p.string() + "-shm");
    remove_quietly(p.string() + "-journal");
}

// Deletes the entries named label, a dash, then digits and dashes alone: "encryption-enable-1234"
// goes, "encryption-enable-old" stays. A missing backups folder ends the loop at once, and an
// entry that cannot be removed does not stop the others.
void remove_enable_backups(const fs::path& backups, std::string_view label) {
    std::error_code ec;
    const std::string prefix = std::string(label) + "-";
    for (fs::directory_iterator it(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.find_first_not_of("0123456789-", prefix.size()) == std::string::npos) {
            std::error_code rm;
            fs::remove_all(it->path(), rm);
        }
    }
}

// A null key opens the file as a plain database; otherwise the key goes in as the text made by
// key_pragma, held in a SecretBytes for the length of the call.
std::expected<Connection, std::string> open_keyed(const fs::path& path, const common::SecretBytes* key) {
    if (!key) return open_sync_db(path);
    const common::SecretBytes text = key_pragma(*key);
    return open_sync_db(path, text.view());
}

}  // namespace

void set_rewrite_hook(RewriteHook hook) {
    std::lock_guard lock(hook_mutex);
    hook_slot() = std::move(hook);
}

// The tables whose row counts must match before and after a rewrite. A name added here has to
// exist in every database that is rewritten, because a failed count aborts the rewrite.
const std::array<std::string_view, 16>& row_count_tables() {
    static const std::array<std::string_view, 16> tables = {
        "workspaces",     "collections", "requests",       "environments",    "variable_scopes",     "schema_folders",
        "schema_items",   "extension_documents", "vault_items", "vault_device", "vault_incoming",     "outbox",
        "sync_state",     "device_prefs", "workspace_migrations", "schema_migrations"};
    return tables;
}

// In the database's own folder, so the final rename stays within one file system and can replace
// the file in one step: "a.db" gives "a.db.rewrite-tmp".
fs::path rewrite_file_for(const fs::path& db_path) {
    return db_path.parent_path() / (db_path.filename().string() + ".rewrite-tmp");
}

// Sweeps what an interrupted rewrite left: the exported file, stage folders and the backups of
// enables. It must not run during a rewrite of the same database, whose working files have these
// same names.
void remove_rewrite_leftovers(const fs::path& db_path) {
    const fs::path folder = db_path.parent_path();
    if (folder.empty() || !db_path.has_filename()) return;
    remove_with_journals(rewrite_file_for(db_path));
    const std::string name = db_path.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        for (std::string_view label : {"encryption-enable", "encryption-disable"}) {
            // Must match the stage name built in export_rewrite, for example
            // ".a.db-encryption-enable-stage-1234". A new label has to be added to this list or
            // its stages are not swept.
            const std::string prefix = "." + name + "-" + std::string(label) + "-stage-";
            // The size test asks for at least one digit after the prefix, as find_first_not_of
            // alone would also accept a bare prefix.
            if (entry.size() > prefix.size() && entry.starts_with(prefix) &&
                entry.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
                std::error_code rm;
                fs::remove_all(it->path(), rm);
            }
        }
    }
    remove_enable_backups(folder / "backups", "encryption-enable");
}

// A null current_key means the source is plain, a null new_key that the result is to be plain.
// Every error is returned before the swap has happened, so on failure db_path still holds the old
// database; enable_at relies on that. A connection open elsewhere on db_path would go on using the
// replaced file.
std::expected<void, std::string> export_rewrite(const fs::path& db_path, const common::SecretBytes* current_key,
                                                const common::SecretBytes* new_key, std::string_view label) {
    const fs::path folder = db_path.parent_path();
    if (folder.empty()) return std::unexpected(std::string("db path has no parent dir"));
    if (!db_path.has_filename()) return std::unexpected(std::string("db path has no file name"));
    const std::string name = db_path.filename().string();
    const std::int64_t ms = backup::now_ms();
    const fs::path rewrite = rewrite_file_for(db_path);
    const fs::path stage = folder / ("." + name + "-" + std::string(label) + "-stage-" + std::to_string(ms));

    auto source = open_keyed(db_path, current_key);
    if (!source) return std::unexpected(source.error());
    // Moves committed pages from the write-ahead log into the main file, since the stage copy
    // below takes the main file alone.
    if (auto r = source->exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r)
        return std::unexpected("wal checkpoint failed: " + r.error());
    // The baseline that verify compares the new file against; it has to be read before migrate
    // closes the source.
    auto before = count_rows(*source);
    if (!before) return std::unexpected(before.error());

    std::error_code ec;
    fs::create_directories(stage, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto copied = fs_guard::copy_regular_file(db_path, stage / name); !copied) {
        fs::remove_all(stage, ec);
        return std::unexpected("stage copy failed: " + copied.error().text);
    }
    // ATTACH would open a leftover file with its old contents, and the export would run into the
    // tables already there.
    remove_with_journals(rewrite);

    std::string key_clause = "''";
    if (new_key) {
        const common::SecretBytes text = key_pragma(*new_key);
        // The key text has the form x'...', with single quotes of its own, so it is wrapped in
        // double quotes.
        key_clause = "\"" + std::string(text.view()) + "\"";
    }

    const auto migrate = [&]() -> std::expected<void, std::string> {
        // The new file is scratch until it is verified, so it is written without a journal or syncs
        // and synced once when complete; its disk writes start while the export still runs.
        std::string batch = "ATTACH DATABASE '" + escape_sql_string(rewrite.string()) + "' AS rewrite KEY " +
                            key_clause +
                            ";\nPRAGMA rewrite.journal_mode = OFF;\nPRAGMA rewrite.synchronous = OFF;\n"
                            "SELECT sqlcipher_export('rewrite');\nDETACH DATABASE rewrite;";
        std::expected<void, std::string> r;
        {
            // The inner scope ends the early writeback, joining its thread, before sync_file opens
            // and flushes the same file.
            const EarlyWriteback writeback(rewrite);
            r = source->exec(batch);
        }
        // The batch holds the key as text, so it is wiped before the result is looked at, on
        // failure as well.
        common::wipe(batch.data(), batch.size());
        source->close();
        if (!r) return std::unexpected("sqlcipher_export failed: " + r.error());
        // With synchronous off, SQLite flushed nothing itself. Without this step a power loss
        // after the rename could leave a database with missing pages.
        if (auto synced = sync_file(rewrite); !synced)
            return std::unexpected("sqlcipher_export failed: cannot sync the new file: " + synced.error());
        at(RewritePoint::AfterExport, rewrite);
        return {};
    };
    const auto verify = [&]() -> std::expected<void, std::string> {
        // Opening with the new key also proves that the key handed to the caller fits the file.
        auto check = open_keyed(rewrite, new_key);
        if (!check) return std::unexpected("rewritten db unopenable: " + check.error());
        // The integrity check walks every tree, then every row again against its indexes; a
        // cache that holds the pages of the first pass spares decrypting them a second time.
        if (auto r = check->exec("PRAGMA cache_size = " + std::to_string(-kVerifyCacheKib) + ";"); !r)
            return std::unexpected("integrity_check failed: " + r.error());
        auto stmt = Statement::prepare(*check, "PRAGMA integrity_check");
        if (!stmt) return std::unexpected("integrity_check failed: " + stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected("integrity_check failed: " + row.error());
        // A sound database gives the single row "ok", and a damaged one starts with a problem, so
        // the first row decides. No row at all gives an empty text, which fails the comparison as
        // well.
        const std::string value = *row ? stmt->column_text(0) : std::string();
        // Replaces the held statement, so it is gone before the counts run and the connection
        // closes.
        stmt = std::unexpected(std::string());
        if (value != "ok") return std::unexpected("integrity_check: " + value);
        auto after = count_rows(*check);
        if (!after) return std::unexpected(after.error());
        if (*after != *before) return std::unexpected("row counts diverged: " + describe(*after) + " != " + describe(*before));
        return {};
    };
    // The stage folder is this rewrite's own and goes when the procedure returns, so the backup
    // links its file instead of copying it again.
    auto backed_up = backup::backup_migrate_verify(stage, folder / "backups", label, migrate, verify,
                                                   {.scratch_source = true});
    // migrate reads key_clause by reference, so it can be wiped only once the whole backup
    // procedure has returned.
    common::wipe(key_clause.data(), key_clause.size());
    // migrate closes the source itself; this covers a procedure that ended before calling it.
    source->close();
    fs::remove_all(stage, ec);
    if (!backed_up) {
        // Never leave the exported copy behind: after a disable it is the plain text of an encrypted database.
        remove_with_journals(rewrite);
        return std::unexpected(backed_up.error());
    }
    at(RewritePoint::AfterVerify, rewrite);

    // The backups of enables (this one, and any left by earlier failed attempts) hold the
    // unencrypted database; they go before the swap so that no plain copy outlives the switch
    // to the encrypted file, even if the process dies right after it.
    if (new_key) remove_enable_backups(folder / "backups", label);
    // Rename replaces the old file in one step, so db_path names either the complete old database
    // or the complete new one.
    fs::rename(rewrite, db_path, ec);
    if (ec) {
        const std::string why = ec.message();
        remove_with_journals(rewrite);
        return std::unexpected("swap failed: " + why);
    }
    at(RewritePoint::AfterSwap, rewrite);
    remove_quietly(rewrite.string() + "-wal");
    remove_quietly(rewrite.string() + "-shm");
    // A log left by the old file would be paired with the new one at the next open, though its
    // pages belong to other contents.
    remove_quietly(folder / (name + "-wal"));
    remove_quietly(folder / (name + "-shm"));
    return {};
}

// The passphrase's derived key is the database key itself, so a different passphrase means
// rewriting the file. The recovery phrase opens the same key through the wrapped copy in the
// sidecar. Leftovers are swept first, before anything new is written.
std::expected<Enabled, std::string> enable_at(const fs::path& db_path, std::string_view passphrase,
                                              const KdfParams& params) {
    if (encryption_enabled(db_path)) return std::unexpected(std::string("encryption is already enabled"));
    if (scalar_count(passphrase) < 8) return std::unexpected(std::string("passphrase must be at least 8 characters"));
    remove_rewrite_leftovers(db_path);
    auto pass_salt = random_salt();
    if (!pass_salt) return std::unexpected(pass_salt.error());
    auto recovery_salt = random_salt();
    if (!recovery_salt) return std::unexpected(recovery_salt.error());

    const auto& list = recovery_word_list();
    // The mask 0x7FF below yields 0 to 2047, so a list of exactly 2048 words keeps every index in
    // range and every word reachable.
    if (list.size() != 2048) return std::unexpected("bip39 wordlist corrupt (" + std::to_string(list.size()) + " words)");
    Enabled out;
    std::string joined;
    for (int i = 0; i < 12; ++i) {
        auto bytes = common::random_bytes(4);
        if (!bytes) return std::unexpected("OS RNG failed: " + bytes.error());
        const std::uint32_t value = static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
                                    static_cast<std::uint32_t>((*bytes)[2]) << 16 |
                                    static_cast<std::uint32_t>((*bytes)[3]) << 24;
        // The low 11 bits pick the word: 0x12345 & 0x7FF is 0x345, index 837. As 2048 divides
        // 2^32, all words are equally likely, and twelve independent draws give 132 random bits.
        out.words.emplace_back(list[value & 0x7FF]);
        if (i) joined += ' ';
        joined += out.words.back();
    }
    // unlock_key normalizes what the user types in the same way; both sides must agree or the
    // phrase derives another key.
    const common::SecretBytes phrase = normalize_phrase(joined);
    common::wipe(joined.data(), joined.size());

    auto raw = derive_raw({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()}, *pass_salt,
                          params);
    if (!raw) return std::unexpected(raw.error());
    auto recovery = derive_raw(phrase.span(), *recovery_salt, params);
    if (!recovery) return std::unexpected(recovery.error());

    common::SecretBytes wrapped(kKeySize);
    // XOR with the recovery key hides the database key and is undone by the same XOR in
    // unlock_key: A5 ^ 3C = 99, and 99 ^ 3C = A5.
    for (std::size_t i = 0; i < kKeySize; ++i) wrapped.data()[i] = raw->data()[i] ^ recovery->data()[i];
    Sidecar sidecar;
    sidecar.version = 1;
    sidecar.kdf = params;
    sidecar.pass_salt = to_hex(*pass_salt);
    sidecar.recovery_salt = to_hex(*recovery_salt);
    sidecar.wrapped_key_recovery = to_hex(wrapped.span());
    sidecar.key_check = key_check(*raw);
    // Written before the export, so that the salts and costs needed to derive the key are on disk
    // by the time the encrypted file takes the database's place.
    if (auto r = write_sidecar(db_path, sidecar); !r) return std::unexpected(r.error());
    at(RewritePoint::AfterSidecar, {});

    // The database is still the plain one here, so the sidecar must go, or encryption_enabled
    // would report it as encrypted.
    if (auto r = export_rewrite(db_path, nullptr, &*raw, "encryption-enable"); !r) {
        remove_sidecar(db_path);
        return std::unexpected(r.error());
    }
    // Moved only now, as the export above still borrowed the key. The recovery words leave through
    // this result alone; the sidecar does not contain them.
    out.key = std::move(*raw);
    return out;
}

}  // namespace quorvy::sync::crypto
