/*
 * Builds the two sides a drain has to reconcile: put_local writes a sealed row among the local
 * items, and stage puts a payload into vault_incoming. drain then runs drain_incoming over both,
 * and row, data_of, staged and queued read back what it left. Everything works on one connection,
 * and the sealing helpers default to one vault id, so what a test seals with the fixture's key can
 * be opened again by data_of. SetUp stores the scope and the meta row before a test body runs.
 */
#pragma once
// An enrolled vault on an account database without the shell: the scope
// "vault:u1", its meta row, a data key, and payloads sealed the way another
// device seals them, staged as the sync engine stages them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sync_db/support.hpp"
#include "sync/engine/vault_parked.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/vault.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/wire.hpp"
#include "vault_sync/vault_sync.hpp"

namespace quorvy::vault_sync::test {

using common::json::Json;
using sync::testing::compact;
using sync::testing::J;
using vault::VaultItemRow;
using vault::VaultMetaRow;

inline constexpr const char* kScope = "vault:u1";
inline constexpr const char* kVaultId = "vault-1";

// Bytes count up from fill and wrap at 256: key_of(1) is 1, 2, ... 32, and key_of(250) runs 250 to
// 255 and then starts again at 0. Equal fills give equal keys, which lets two devices share one.
inline Dek key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i);
    return Dek(b);
}

// Draws a new 12-byte nonce on each call, so sealing the same value twice gives different text;
// compare opened values, not payloads. The pair is nonce first, sealed data second.
inline std::pair<std::string, std::string> seal(const Dek& key, const std::vector<std::uint8_t>& aad, const Json& value) {
    auto nonce = vault_key::random_bytes(12).value();
    return vault_core::item::seal_json(key.bytes(), aad, value, nonce).value();
}

// An item payload as another device queues it; v given explicitly.
inline std::string item_payload(const std::string& id, const Json& envelope, const Json& data, const Dek& key,
                                int v = 1, const std::string& vault_id = kVaultId) {
    // Data and envelope are sealed apart, each with associated data made from the vault id and
    // item id. Opening needs the same ids, so passing another vault_id here yields a payload that
    // does not belong to kVaultId.
    auto d = seal(key, vault_core::aad::item_aad(vault_id, id).value(), data);
    auto m = seal(key, vault_core::aad::meta_aad(vault_id, id).value(), envelope);
    Json p = Json::object();
    // The version stays outside both sealed parts, so a test can raise it without touching the
    // rest.
    p["v"] = v;
    p["n"] = d.first;
    p["c"] = d.second;
    p["mn"] = m.first;
    p["mc"] = m.second;
    return compact(p);
}

inline Json envelope(const std::string& type, const std::string& name, std::int64_t rev = 1) {
    Json e = Json::object();
    e["type"] = type;
    e["name"] = name;
    e["rev"] = rev;
    e["createdAt"] = "2026-01-02T03:04:05Z";
    e["sync"] = "inherit";
    e["favorite"] = false;
    return e;
}

// A meta payload carrying the key block and the settings sealed under the key.
inline std::string meta_payload(const Json& kdf, const Json& settings, const Dek& key,
                                const std::string& vault_id = kVaultId) {
    // The kdf block is part of the associated data, so the payload has to carry the very block the
    // settings were sealed with.
    auto s = seal(key, vault_core::aad::settings_aad(vault_id, kdf).value(), settings);
    return vault_core::wire::MetaPayload{s.first, s.second, kdf}.encode();
}

class EnrolledVault : public sync::testing::AccountDbTest {
protected:
    void SetUp() override {
        // The base fixture goes first, because the steps below write through its conn.
        AccountDbTest::SetUp();
        ASSERT_TRUE(sync::vault_records::device_set(conn, "scope_id", kScope).has_value());
        meta.workspace_id = kScope;
        meta.vault_id = kVaultId;
        meta.updated_at = 1000;
        ASSERT_TRUE(vault::upsert_vault_meta(conn, meta).has_value());
        // Gives the state the key that drain needs to open payloads. A test may change state.dek
        // afterwards; key itself is const, so put_local and data_of keep using the original.
        state.dek = key;
    }

    // One staged row; its seq.
    std::int64_t stage(const std::string& id, const std::string& data, bool deleted = false,
                       std::optional<std::string> vault_id = std::string(kVaultId),
                       std::optional<std::int64_t> version = std::nullopt,
                       std::optional<std::int64_t> server_seq = std::nullopt, std::int64_t updated_at = 5000) {
        auto stmt = sync::Statement::prepare(conn,
                                             "INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, "
                                             "version, server_seq, updated_at, received_at) "
                                             "VALUES (?1, 'pull', ?2, ?3, ?4, ?5, ?6, ?7, 1)")
                        .value();
        EXPECT_TRUE(stmt.bind_all(std::string_view(id), std::int64_t(deleted), std::string_view(data), vault_id,
                                  version, server_seq, updated_at)
                        .has_value());
        EXPECT_TRUE(stmt.run().has_value());
        // Read straight after the insert: another insert on the same connection would change the
        // value.
        return sqlite3_last_insert_rowid(conn.handle());
    }
    // A live local item sealed under the key.
    VaultItemRow put_local(const std::string& id, const Json& data, std::int64_t updated_at = 1000,
                           const std::string& type = "password") {
        // The default time of 1000 lies before stage's 5000, so a staged row is the later write
        // unless the test passes other times.
        VaultItemRow r;
        r.id = id;
        r.workspace_id = kScope;
        r.vault_id = kVaultId;
        r.item_type = type;
        r.name = "local " + id;
        r.created_at = "2026-01-01T00:00:00Z";
        r.updated_at = updated_at;
        r.version = 3;
        auto sealed = seal(key, vault_core::aad::item_aad(kVaultId, id).value(), data);
        r.nonce = sealed.first;
        r.data = sealed.second;
        EXPECT_TRUE(vault::upsert_item_row(conn, r, nullptr).has_value());
        return r;
    }
    std::optional<VaultItemRow> row(const std::string& id) { return vault::get_item_row(conn, kScope, id).value(); }
    // The row's data opened with the current key, or the error text.
    Json data_of(const std::string& id) {
        auto r = row(id);
        if (!r || !r->nonce) return "<none>";
        auto opened = vault_core::item::decrypt_blob(key.bytes(), vault_core::aad::item_aad(kVaultId, id).value(),
                                                     *r->nonce, *r->data);
        return opened ? *opened : Json(opened.error());
    }
    DrainReport drain() {
        auto r = drain_incoming(conn, state);
        // The error text is only evaluated when the check fails. The test then goes on with a
        // default report.
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(DrainReport{});
    }
    std::int64_t staged() { return count("SELECT COUNT(*) FROM vault_incoming"); }
    std::int64_t queued(const std::string& id) {
        return count("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records' AND entity_id = '" + id + "'");
    }

    const Dek key = key_of(1);
    VaultMetaRow meta;
    vault::VaultState state = vault::init_state();
};

// The four counts share one type, so a swapped pair would still compile: report(0, 1, 1, 0) means
// one merged and one tombstoned.
inline DrainReport report(std::uint64_t adopted, std::uint64_t merged, std::uint64_t tombstoned, std::uint64_t skipped) {
    return DrainReport{adopted, merged, tombstoned, skipped};
}

}  // namespace quorvy::vault_sync::test

namespace quorvy::vault_sync {
// GoogleTest finds PrintTo through the namespace of its argument, so this stands outside the test
// namespace; a failed comparison then shows the counts.
inline void PrintTo(const DrainReport& r, std::ostream* os) { *os << r.log_form(); }
}  // namespace quorvy::vault_sync
