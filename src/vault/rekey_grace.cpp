// The re-key grace period: the pre-re-key snapshot copy, and the clean-up
// that drops old keys and that copy once 30 days have passed.
#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/engine/vault_parked.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/clock.hpp"
#include "vault/key_block.hpp"
#include "vault/rekey.hpp"
#include "vault/snapshot.hpp"
#include "vault_core/time.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault_rekey {
namespace {

namespace fs = std::filesystem;
using Err = std::unexpected<std::string>;

auto log() { return common::logger("quorvy::vault::rekey"); }

// The snapshot copy when it exists; none when there is no path or no file.
std::optional<fs::path> existing_pre_rekey_snapshot(Connection& conn) {
    // Yields a path only when the file is there. A failed existence check also counts as absent,
    // since the error_code overload returns false then, so the callers leave the copy alone
    // instead of failing.
    auto path = pre_rekey_snapshot_path(conn);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*path, ec)) return std::nullopt;
    return *path;
}

// The file clock may count from another epoch than Unix time, so the seconds go through
// sys_seconds and are not used as a raw count.
fs::file_time_type file_time_of(std::int64_t unix_seconds) {
    return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
}

std::optional<std::int64_t> unix_mtime(const fs::path& path) {
    std::error_code ec;
    const auto at = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto sys = fs::file_time_type::clock::to_sys(at);
    // Rounds down to whole seconds, so a date set by file_time_of reads back as the same number;
    // 100.9 becomes 100.
    return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

// An age in seconds, none when the stamp is missing or unreadable.
std::optional<__int128> prev_age(const vault_core::keyblock::PrevKey& entry, std::int64_t now) {
    // A missing stamp gives no age, and drop_pre_rekey_snapshot_if_due takes that as not yet old.
    if (!entry.at) return std::nullopt;
    const auto at = vault_core::time::unix_from_iso8601(*entry.at);
    if (!at) return std::nullopt;
    // Widened before subtracting, so an extreme stamp cannot overflow. A stamp ahead of now gives
    // a negative age, which counts as young.
    return static_cast<__int128>(now) - *at;
}

}  // namespace

std::expected<fs::path, std::string> pre_rekey_snapshot_path(Connection& conn) {
    auto path = vault::snapshot_path_for_conn(conn);
    if (!path) return Err(path.error());
    return path->parent_path() / kPreRekeySnapshotFile;
}

void keep_pre_rekey_snapshot(Connection& conn) {
    // Without a path or a snapshot there is nothing to keep, and the function returns silently,
    // leaving an earlier copy as it was.
    auto source = vault::snapshot_path_for_conn(conn);
    if (!source) return;
    std::error_code ec;
    if (!fs::exists(*source, ec)) return;
    const fs::path copy = source->parent_path() / kPreRekeySnapshotFile;
    // Swapped in whole: a copy cut short would stand for the old snapshot once the refresh replaced it.
    fs_guard::RegularFileStream in(*source);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        log()->warn("vault: could not keep the pre-re-key snapshot ({})", "cannot read " + source->string());
        return;
    }
    if (auto written = vault::write_atomic(copy, bytes); !written) {
        log()->warn("vault: could not keep the pre-re-key snapshot ({})", written.error());
        return;
    }
    // Dated explicitly because drop_pre_rekey_snapshot_if_due measures the file's age from this
    // time; the grace period of the copy starts here, not when the snapshot was written.
    fs::last_write_time(copy, file_time_of(vault::now_unix()), ec);
    if (ec) log()->warn("vault: could not date the pre-re-key snapshot ({})", ec.message());
}

void rewrite_snapshots(Connection& conn, std::string_view scope) {
    // The copy has to come first: after a refresh the snapshot file no longer holds the state from
    // before the re-key.
    keep_pre_rekey_snapshot(conn);
    vault::refresh_snapshot_for_conn(conn, scope);
    vault::refresh_snapshot_for_conn(conn, scope);
}

void remove_pre_rekey_snapshot(Connection& conn) {
    auto path = existing_pre_rekey_snapshot(conn);
    if (!path) return;
    std::error_code ec;
    // A file that has vanished since the check is no error for fs::remove, so only a real failure
    // to delete is logged.
    fs::remove(*path, ec);
    if (ec) log()->warn("vault: could not delete the pre-re-key snapshot ({})", ec.message());
}

void drop_pre_rekey_snapshot_if_due(Connection& conn, const std::vector<vault_core::keyblock::PrevKey>& prev,
                                    std::int64_t now) {
    auto path = existing_pre_rekey_snapshot(conn);
    if (!path) return;
    // Stays true for an empty prev list, so with no old keys left the copy goes at once, however
    // young the file is.
    bool all_keys_old = true;
    for (const auto& entry : prev) {
        const auto age = prev_age(entry, now);
        // One key that is undated or younger than the grace period is enough to settle it. An age
        // of exactly kGraceSeconds already counts as old.
        if (!age || *age < kGraceSeconds) {
            all_keys_old = false;
            break;
        }
    }
    const auto mtime = unix_mtime(*path);
    // An unreadable date counts as young, so the file's own age then gives no ground for deletion.
    const bool file_young = !mtime || static_cast<__int128>(now) - *mtime < kGraceSeconds;
    // Either ground suffices. With one undated key in prev, all_keys_old stays false, yet the copy
    // still goes once the file itself has reached kGraceSeconds; an undated key cannot hold it
    // forever.
    if (all_keys_old || !file_young) remove_pre_rekey_snapshot(conn);
}

std::expected<bool, std::string> cleanup_if_due(Connection& conn, std::string_view scope, const Dek& key,
                                                std::int64_t now, bool prune_allowed) {
    auto staged = sync::vault_records::waiting_count(conn);
    if (!staged) return Err(staged.error());
    // While anything is staged nothing is cleaned up, neither keys nor copy; false means "not now"
    // and a later call tries again.
    if (*staged > 0) return false;
    auto row = vault::get_vault_meta(conn, scope);
    if (!row) return Err(row.error());
    if (!*row) return false;
    auto block = vault::kdf_of(**row);
    if (!block) return Err(block.error());
    if (!*block) return false;
    // Only the key of this very block may rewrite it.
    if (!common::ct_equal(vault_core::wrap::key_check((*row)->vault_id, key), (*block)->key_check)) return false;
    // Comes before the pruning gate, so a scope that may not prune yet can still lose its expired
    // copy. A false result therefore does not mean that nothing was deleted.
    drop_pre_rekey_snapshot_if_due(conn, (*block)->prev, now);
    if (!prune_allowed && scope != vault::kLocalScope) return false;
    auto pruned =
        vault_core::rekey::prune_prev(**block, now, kGraceSeconds, vault_core::time::iso8601_from_unix(now));
    // Nothing to prune: the block stays unwritten and unpublished.
    if (!pruned) return false;
    if (auto w = vault::write_kdf_block_verified_and_published(conn, scope, (*row)->vault_id, key, *pruned,
                                                               std::nullopt);
        !w)
        return Err(w.error());
    // Reached only once the pruned block is written. The copy goes whatever its date, and the
    // refresh then brings the regular snapshot in line with the new block.
    remove_pre_rekey_snapshot(conn);
    vault::refresh_snapshot_for_conn(conn, scope);
    log()->info("vault: grace period over \u2014 old keys removed from the keyblock");
    return true;
}

void cleanup_on_unlock(vault::VaultState& state, sync::SyncDb& db) {
    // Needs the vault unlocked, because cleanup_if_due checks the key against the block and writes
    // the pruned block with it.
    if (!state.dek) return;
    const Dek key = *state.dek;
    auto done = db.with_conn([&](Connection& conn) -> std::expected<bool, std::string> {
        const std::string scope = vault::scope_of(conn);
        // Other scopes are left to the sync cycle, which calls cleanup_if_due itself.
        if (scope != vault::kLocalScope) return false;
        return cleanup_if_due(conn, scope, key, vault::now_unix(), false);
    });
    // A failure is only logged, so it cannot make the unlock fail.
    if (!done) log()->warn("vault: grace-period clean-up failed: {}", done.error());
}

}  // namespace quorvy::vault_rekey
