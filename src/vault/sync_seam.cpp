#include "vault/sync_seam.hpp"

#include "common/json_canonical.hpp"
#include "framework/framework.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/clock.hpp"
#include "vault/rekey.hpp"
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

namespace {

constexpr std::uint64_t kNewestBlockVersion = 2;
constexpr std::uint64_t kNewestItemPayload = 2;
constexpr std::uint64_t kNewestMetaPayload = 1;

// A JSON object whose "v" is a non-negative integer above the given version.
bool declares_above(const Json& value, std::uint64_t newest) {
    if (!value.is_object()) return false;
    auto it = value.find("v");
    if (it == value.end()) return false;
    auto v = common::json::as_u64(*it);
    return v && *v > newest;
}

bool meta_payload_is_newer(const Json& payload) {
    if (declares_above(payload, kNewestMetaPayload)) return true;
    if (!payload.is_object()) return false;
    auto kdf = payload.find("kdf");
    return kdf != payload.end() && declares_above(*kdf, kNewestBlockVersion);
}

bool stored_block_is_newer(const VaultMetaRow* row) {
    if (!row || !row->kdf) return false;
    auto block = common::json::read(*row->kdf);
    return block && declares_above(*block, kNewestBlockVersion);
}

}  // namespace

bool staged_payload_is_newer(bool meta, std::string_view payload) {
    auto value = common::json::read(payload);
    if (!value) return false;
    return meta ? meta_payload_is_newer(*value) : declares_above(*value, kNewestItemPayload);
}

bool remote_payload_is_newer(const Json& change) {
    if (!change.is_object()) return false;
    auto payload = change.find("payload");
    if (payload == change.end() || !payload->is_string()) return false;
    return staged_payload_is_newer(true, payload->get_ref<const std::string&>());
}

std::expected<NewerStaged, std::string> newer_staged(Connection& conn, std::optional<std::string_view> vault_id) {
    auto ids = sync::vault_records::staged_item_ids(conn);
    if (!ids) return Err(ids.error());
    NewerStaged out;
    for (const auto& id : *ids) {
        auto staged = sync::vault_records::staged_for(conn, id);
        if (!staged) return Err(staged.error());
        const bool meta = id == sync::vault_records::kMetaItemId;
        for (const auto& change : *staged) {
            if (change.deleted) continue;
            if (vault_id && change.vault_id && *change.vault_id != *vault_id) continue;
            if (!staged_payload_is_newer(meta, change.data)) continue;
            if (meta)
                out.meta = true;
            else
                out.item_ids.insert(id);
        }
    }
    return out;
}

std::expected<bool, std::string> needs_newer_build(Connection& conn, const VaultMetaRow* row) {
    if (stored_block_is_newer(row)) return true;
    auto newer = newer_staged(conn, row ? std::optional<std::string_view>(row->vault_id) : std::nullopt);
    if (!newer) return Err(newer.error());
    return newer->meta || !newer->item_ids.empty();
}

bool needs_newer_build_local(const VaultMetaRow* row) { return stored_block_is_newer(row); }

const VaultSyncHooks* sync_hooks_of(const framework::AppHandle& app) { return app.try_state<VaultSyncHooks>(); }

void on_unlock(framework::AppHandle& app, VaultState& state) {
    if (!state.unlocked()) return;
    if (const auto* hooks = sync_hooks_of(app); hooks && hooks->on_unlock) hooks->on_unlock(app, state);
    // A device-only vault ends its re-key grace period here; an enrolled one
    // on the sync cycle.
    if (auto* db = app.try_state<sync::SyncDb>()) vault_rekey::cleanup_on_unlock(state, *db);
}

std::expected<std::optional<Dek>, std::string> adopt_with_secret(const VaultSyncHooks* hooks, Connection& conn,
                                                                 std::string_view scope, std::string_view secret,
                                                                 const Dek* held) {
    if (!hooks || !hooks->adopt_with_secret) return std::optional<Dek>{};
    return hooks->adopt_with_secret(conn, scope, secret, held);
}

}  // namespace quorvy::vault
