#include "vault/sync_seam.hpp"

#include "common/json_canonical.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/clock.hpp"
#include "vault/settings.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/wire.hpp"

namespace quorvy::vault {

using common::json::Json;
using Err = std::unexpected<std::string>;

std::string scope_of(Connection& conn) {
    auto value = sync::vault_records::device_get(conn, "scope_id");
    if (!value || !*value) return std::string(kLocalScope);
    return std::move(**value);
}

Json row_envelope(const VaultItemRow& row) {
    Json e = Json::object();
    e["type"] = row.item_type;
    e["name"] = row.name;
    e["rev"] = row.version;
    e["createdAt"] = row.created_at;
    e["sync"] = row.sync_mode;
    e["favorite"] = row.favorite;
    return e;
}

std::expected<void, std::string> mark_migrated(Connection& conn, std::string_view vault_id) {
    if (auto r = sync::vault_records::device_set(conn, "migrated_from", vault_id); !r) return r;
    return sync::vault_records::device_set(conn, "migrated_at", std::to_string(now_unix_millis()));
}

std::expected<void, std::string> enqueue_meta_wire_db(Connection& conn, std::string_view scope,
                                                      std::string_view vault_id, const vault_core::dek::Dek& key,
                                                      const VaultMetaRow& row) {
    if (!row.kdf) return Err(std::string("vault_not_protected"));
    auto block = common::json::read(*row.kdf);
    if (!block) return Err(block.error());
    auto aad = vault_core::aad::settings_aad(vault_id, *block);
    if (!aad) return Err(aad.error());
    auto nonce = vault_key::random_bytes(12);
    if (!nonce) return Err(nonce.error());
    const Json padded = vault_core::wire::pad_to_block(syncable_settings(settings_of(row)));
    auto sealed = vault_core::item::seal_json(key.bytes(), *aad, padded, *nonce);
    if (!sealed) return Err(sealed.error());
    vault_core::wire::MetaPayload payload{std::move(sealed->first), std::move(sealed->second), std::move(*block)};
    // Like an item, the base is the synced version once the server has seen it.
    const auto base = row.server_seq ? std::optional(row.version_ctr) : std::nullopt;
    return sync::vault_records::enqueue(conn, scope, sync::vault_records::kMetaItemId, "upsert", vault_id,
                                        payload.encode(), base);
}

}  // namespace quorvy::vault
