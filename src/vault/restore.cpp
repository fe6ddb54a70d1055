/*
 * Replaces a scope's vault rows with those in the snapshot file, once the given secret has opened
 * the snapshot's own key block. restore_backup_core first asks the database whether it needs a
 * newer build, then reads and checks the file, tries the secret, and only then lets restore_rows
 * write. The snapshot is parsed once, so the rows written are the ones that were checked. Up to
 * that write every failure leaves the database rows as they were. The vault is locked at the end,
 * so the restored rows need a fresh unlock.
 */
#include "vault/restore.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/key_block.hpp"
#include "vault/snapshot.hpp"
#include "vault/sync_seam.hpp"

namespace quorvy::vault {
namespace {

namespace fs = std::filesystem;
using Err = std::unexpected<std::string>;

auto log() { return common::logger("quorvy::vault::restore"); }

std::expected<VaultSnapshot, std::string> read_snapshot(const fs::path& path) {
    std::error_code ec;
    // Only a certain absence is reported as "no backup". When the check itself fails, the code
    // goes on to open the file, so that the read reports the real cause.
    if (!fs::exists(path, ec) && !ec) return Err(std::string("vault_no_backup"));
    // Cleared so that an older failure's code cannot end up in the message; if the open sets none,
    // EIO stands in.
    errno = 0;
    fs_guard::RegularFileStream in(path);
    if (!in) return Err("vault snapshot unreadable: " + std::string(std::strerror(errno ? errno : EIO)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Err("vault snapshot unreadable: " + std::string(std::strerror(errno ? errno : EIO)));
    auto value = common::json::read(text);
    if (!value) return Err("vault snapshot corrupt: " + value.error());
    auto snapshot = snapshot_from_json(*value);
    if (!snapshot) return Err("vault snapshot corrupt: " + snapshot.error());
    // Every row goes back under the snapshot's own scope, never over another's.
    for (const auto& row : snapshot->items)
        if (row.workspace_id != snapshot->meta.workspace_id)
            return Err("vault snapshot corrupt: item " + row.id + " belongs to another scope");
    return snapshot;
}

// Keeps the rows about to be replaced; a failure only costs the copy.
void keep_replaced_rows(const VaultSnapshot& current, const fs::path& snapshot_path) {
    // The millisecond time in the name keeps copies from separate restores apart, beside the
    // snapshot itself.
    const fs::path copy =
        snapshot_path.parent_path() / (std::string(kBrokenSnapshotPrefix) + std::to_string(now_unix_millis()));
    auto bytes = snapshot_bytes(current);
    auto written = bytes ? write_atomic(copy, *bytes) : std::expected<void, std::string>(Err(bytes.error()));
    if (!written) log()->warn("vault: could not keep the row set a restore is about to overwrite: {}", written.error());
}

std::expected<void, std::string> restore_rows(Connection& conn, const VaultSnapshot& snapshot,
                                              const fs::path& snapshot_path) {
    // The scope comes from the snapshot, and both the deletes and the inserts use it, so rows of
    // other scopes stay untouched.
    const std::string& target = snapshot.meta.workspace_id;
    auto current = build_snapshot(conn, target);
    if (!current) return Err(current.error());
    // Empty when the scope has no vault to save. The copy is written before the transaction
    // starts, so it remains even if the restore then fails.
    if (*current) keep_replaced_rows(**current, snapshot_path);

    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    // Deleting first makes this a replacement and not a merge: with items A and B in the database
    // and B and C in the snapshot, B and C remain. Upserts alone would leave A behind, beside a
    // key block it may not belong to.
    for (const char* sql : {"DELETE FROM vault_items WHERE workspace_id = ?1",
                            "DELETE FROM vault_meta WHERE workspace_id = ?1"}) {
        auto stmt = sync::Statement::prepare(conn, sql);
        if (!stmt) return Err(stmt.error());
        if (auto b = stmt->bind(1, std::string_view(target)); !b) return b;
        if (auto r = stmt->run(); !r) return r;
    }
    if (auto w = upsert_vault_meta(conn, snapshot.meta); !w) return w;
    for (const auto& row : snapshot.items)
        if (auto w = upsert_item_row(conn, row, nullptr); !w) return w;
    // In the same transaction, for the scope written: restored rows never meet
    // the replaced rows' queued entries or staged remote rows.
    if (auto r = sync::vault_records::invalidate(conn, target); !r) return r;
    // The only commit; each error above returns before it, so deletes without their inserts are
    // not committed.
    return tx->commit();
}

}  // namespace

std::expected<void, std::string> restore_backup_core(const framework::AppHandle& app, sync::SyncDb& db,
                                                     VaultState& state, std::string_view secret) {
    // Runs before the file is touched. A scope without a meta row is still checked, with a null
    // row.
    auto gate = db.with_conn([](Connection& conn) -> std::expected<void, std::string> {
        auto row = get_vault_meta(conn, scope_of(conn));
        if (!row) return Err(row.error());
        auto newer = needs_newer_build(conn, *row ? &**row : nullptr);
        if (!newer) return Err(newer.error());
        if (*newer) return Err(std::string(kUpdateRequired));
        return {};
    });
    if (!gate) return Err(gate.error());
    auto dir = sync::account_dir(app);
    if (!dir) return Err(dir.error());
    const fs::path path = *dir / kSnapshotFile;
    auto snapshot = read_snapshot(path);
    if (!snapshot) return Err(snapshot.error());

    // The block is the snapshot's, not the database's, so the secret must be one that opens the
    // vault as it was saved, even if the current passphrase differs.
    auto block = kdf_of(snapshot->meta);
    if (!block) return Err(block.error());
    if (!*block) return Err(std::string(kKeyMissing));
    if (secret.empty()) return Err(std::string(kPassphraseRequired));
    auto opened = open_with_secret(snapshot->meta.vault_id, **block, secret);
    if (!opened) return Err(opened.error());
    // The key was needed only as proof that the secret fits; the rows go back still sealed, so it
    // is wiped before the database work.
    opened->dek.wipe();

    auto restored = db.with_conn([&](Connection& conn) { return restore_rows(conn, *snapshot, path); });
    if (!restored) return Err(restored.error());
    // Any key held in memory belongs to the rows just replaced. Locking waits for the commit, so a
    // failed restore leaves an unlocked vault unlocked.
    lock_now(state);
    return {};
}

}  // namespace quorvy::vault
