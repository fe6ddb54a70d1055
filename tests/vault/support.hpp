/*
 * Builds fixed inputs for the vault tests and reads back what a change queued for sync. The key
 * helper yields predictable keys, and the row helper can seal a body under one of them, with the
 * row's own ids as associated data. The outbox reader then returns the queued vault records in
 * sequence order, so that tests can compare them one by one.
 */
#pragma once
// Shared pieces of the vault tests: an account database in a temporary
// folder, fixed data keys, item rows and a look at the sync outbox.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sync_db/support.hpp"
#include "common/json_read.hpp"
#include "vault/vault.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"

namespace quorvy::vault::test {

using sync::testing::J;
using sync::testing::compact;
using sync::testing::count;

// Fills the key with consecutive bytes, wrapping past 255: dek_of(1) holds 1 to 32. Two different
// fills differ at every position.
inline Dek dek_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i);
    return Dek(b);
}

inline std::string hex_of(const Dek& key) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The high half of the byte goes first, so 0x1f becomes "1f".
    for (auto b : key.bytes()) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A live item of the scope; with a key its body is sealed under it.
inline VaultItemRow item(std::string id, std::string type, const Json& body, const Dek* key,
                         std::string vault_id = "vault-1", std::string scope = "vault:local") {
    VaultItemRow r;
    r.id = std::move(id);
    r.workspace_id = std::move(scope);
    r.vault_id = std::move(vault_id);
    r.item_type = std::move(type);
    r.name = "name of " + r.id;
    r.idx = R"({"t":"x"})";
    r.created_at = "2026-01-02T03:04:05Z";
    r.updated_at = 1000;
    if (key) {
        // The associated data binds the body to both ids, so a test that changes either id
        // afterwards gets a row that no longer opens.
        auto aad = vault_core::aad::item_aad(r.vault_id, r.id).value();
        // A constant nonce makes equal arguments give equal sealed text.
        const std::array<std::uint8_t, 12> nonce{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        auto sealed = vault_core::item::seal_json(key->bytes(), aad, body, nonce).value();
        r.nonce = sealed.first;
        r.data = sealed.second;
    }
    return r;
}

struct OutboxEntry {
    std::string entity_id;
    std::string op;
    Json fields;
    std::optional<std::int64_t> base_version;
};

inline std::vector<OutboxEntry> outbox(Connection& conn) {
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT entity_id, op, fields, base_version FROM outbox "
                                         "WHERE entity_type = 'vault_records' ORDER BY seq")
                    .value();
    std::vector<OutboxEntry> out;
    // Reads until step() reports no further row. A NULL base_version becomes nullopt, which keeps
    // it apart from a stored 0.
    while (stmt.step().value())
        out.push_back({stmt.column_text(0), stmt.column_text(1), J(stmt.column_text(2)),
                       stmt.column_is_null(3) ? std::nullopt : std::optional(stmt.column_int(3))});
    return out;
}

class VaultDbTest : public sync::testing::AccountDbTest {};

}  // namespace quorvy::vault::test
