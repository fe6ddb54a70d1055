#include "vault_sync/cold_start.hpp"

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/key_block.hpp"
#include "vault/status.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/keyblock.hpp"
#include "vault_core/wire.hpp"
#include "vault_sync/drain_meta.hpp"
#include "vault_sync/enroll.hpp"
#include "vault_sync/reconcile.hpp"
#include "vault_sync/row_merge.hpp"
#include "vault_sync/scope.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
using vault_core::keyblock::VaultKdf;

auto log() { return common::logger("quorvy::vault_sync"); }

constexpr std::string_view kMetaMissing = "vault_meta_missing";
constexpr std::string_view kIdConflict = "vault_id_conflict";

Json probe_answer(std::string_view decision, std::optional<std::string> vault_id = std::nullopt) {
    Json o = Json::object();
    o["decision"] = std::string(decision);
    o["vaultId"] = vault_id ? Json(*vault_id) : Json(nullptr);
    return o;
}

std::optional<std::string> text_of(const Json& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integer_of(const Json& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    return common::json::as_i64(*it);
}

// The cloud meta record; none when signed out or on any failure of the request.
std::optional<Json> fetch_record(sync::engine::EngineState& engine) {
    auto auth = engine.auth();
    if (!auth) return std::nullopt;
    auto record = sync::CloudTarget::new_vault(*auth).fetch_meta();
    if (!record) return std::nullopt;
    return std::move(*record);
}

vault::VaultMetaRow fresh_row(std::string_view scope, std::string_view vault_id) {
    vault::VaultMetaRow row;
    row.workspace_id = std::string(scope);
    row.vault_id = std::string(vault_id);
    row.version = 2;
    row.kdf = std::nullopt;
    row.sync_default = "on";
    row.bridge_enabled = false;
    row.bridge_token_hash = std::nullopt;
    row.passkeys_enabled = false;
    row.passkey_approval = "app";
    row.settings_extra = "{}";
    row.updated_at = vault::now_unix_millis();
    row.rev = 0;
    row.version_ctr = 1;
    row.server_seq = std::nullopt;
    return row;
}

// Steps up to the opened key and the decrypted settings, with no lock held.
struct Opened {
    CloudMeta cloud;
    vault::Dek key;
};

std::expected<Opened, std::string> open_cloud(sync::engine::EngineState& engine, std::string_view secret) {
    if (!engine.auth()) return Err(std::string(kOffline));
    auto record = fetch_record(engine);
    if (!record) return Err(std::string(kOffline));
    const CloudRecord read = read_cloud_record(*record);
    if (!read.found) return Err(std::string(kMetaMissing));
    Opened out;
    out.cloud.vault_id = read.vault_id.value_or("");
    if (!read.payload) return Err(std::string(vault::kKdfCorrupt));
    out.cloud.version = read.version;
    out.cloud.server_seq = read.server_seq;
    if (staged_payload_is_newer(true, *read.payload)) return Err(std::string(vault::kUpdateRequired));
    auto payload = vault_core::wire::MetaPayload::decode(*read.payload);
    if (!payload) return Err(payload.error());
    auto block = VaultKdf::parse(payload->kdf);
    if (!block) return Err(block.error().to_unlock_token());
    if (!*block) return Err(std::string(vault::kKdfCorrupt));
    auto opened = vault::open_with_secret(out.cloud.vault_id, **block, secret);
    if (!opened) return Err(opened.error());
    out.key = std::move(opened->dek);
    auto settings = [&]() -> std::expected<Json, std::string> {
        auto aad = vault_core::aad::settings_aad(out.cloud.vault_id, payload->kdf);
        if (!aad) return Err(aad.error());
        return vault_core::item::decrypt_blob(out.key.bytes(), *aad, payload->sn, payload->sc);
    }();
    if (!settings) {
        log()->error("vault-sync: cold-start settings blob failed to decrypt ({})", settings.error());
        return Err(std::string(vault::kKdfCorrupt));
    }
    out.cloud.settings = std::move(*settings);
    out.cloud.kdf = std::move(payload->kdf);
    return out;
}

}  // namespace

CloudRecord read_cloud_record(const Json& record) {
    CloudRecord out;
    if (!record.is_object()) return out;
    auto found = record.find("found");
    out.found = found != record.end() && found->is_boolean() && found->get<bool>();
    out.vault_id = text_of(record, "vault_id");
    out.payload = text_of(record, "payload");
    out.version = integer_of(record, "version");
    out.server_seq = integer_of(record, "server_seq");
    return out;
}

std::expected<Json, std::string> vault_cold_start_probe(sync::SyncDb& db, sync::engine::EngineState& engine) {
    auto record = fetch_record(engine);
    if (!record) return probe_answer("offline");
    const CloudRecord read = read_cloud_record(*record);
    if (!read.found) return probe_answer("not_found");
    const auto& cloud_id = read.vault_id;
    if (!cloud_id || cloud_id->empty()) {
        log()->warn("vault-sync: cold-start probe got found=true with no vault_id \u2014 treating as offline");
        return probe_answer("offline");
    }
    return db.with_conn([&](Connection& conn) -> std::expected<Json, std::string> {
        const std::string scope = scope_of(conn);
        auto row = vault::get_vault_meta(conn, scope);
        if (!row) return Err(row.error());
        if (*row) {
            auto items = vault::has_encrypted_items(conn, scope);
            if (!items) return Err(items.error());
            if ((*row)->vault_id == *cloud_id) return probe_answer("not_found");
            if (*items) return probe_answer("conflict");
        }
        if (remote_payload_is_newer(*record)) return probe_answer("update_required");
        return probe_answer("found", *cloud_id);
    });
}

std::expected<InstallOutcome, std::string> cold_start_install_locked(vault::VaultState& state, Connection& conn,
                                                                     std::string_view scope, const CloudMeta& cloud,
                                                                     const vault::Dek& key,
                                                                     std::uint64_t generation) {
    if (auto same = vault::still_unlocked_since(state, generation); !same) return Err(same.error());
    auto existing = vault::get_vault_meta(conn, scope);
    if (!existing) return Err(existing.error());
    Json local_block = nullptr;
    if (*existing) {
        auto items = vault::has_encrypted_items(conn, scope);
        if (!items) return Err(items.error());
        if ((*existing)->vault_id == cloud.vault_id) return InstallOutcome::already_installed;
        if (*items) return Err(std::string(kIdConflict));
        if ((*existing)->kdf) {
            auto value = common::json::read(*(*existing)->kdf);
            if (!value) return Err(value.error());
            local_block = std::move(*value);
        }
    }
    if (auto refusal = usable_kdf_block(cloud.kdf, local_block, cloud.vault_id, key))
        return Err(kdf_refused(*refusal));
    vault::VaultMetaRow base = *existing ? **existing : fresh_row(scope, cloud.vault_id);
    base.vault_id = cloud.vault_id;
    auto row = merged_meta_row(base, cloud.kdf, cloud.settings);
    if (!row) return Err(row.error());
    row->server_seq = cloud.server_seq;
    row->version_ctr = cloud.version.value_or(1);

    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto w = vault::upsert_vault_meta(conn, *row); !w) return Err(w.error());
    if (auto m = vault::mark_migrated(conn, cloud.vault_id); !m) return Err(m.error());
    if (auto c = tx->commit(); !c) return Err(c.error());

    state.dek = key;
    state.touch();
    return *existing ? InstallOutcome::adopted : InstallOutcome::installed;
}

std::expected<Json, std::string> vault_cold_start_unlock(framework::AppHandle& app, vault::SharedVault& shared,
                                                         sync::SyncDb& db, sync::engine::EngineState& engine,
                                                         std::string_view secret) {
    std::uint64_t generation = 0;
    {
        auto guard = lock_vault(shared);
        if (!guard) return Err(guard.error());
        generation = (*guard)->lock_generation;
    }
    auto opened = open_cloud(engine, secret);
    if (!opened) return Err(opened.error());

    auto guard = lock_vault(shared);
    if (!guard) return Err(guard.error());
    vault::VaultState& state = **guard;
    auto outcome = db.with_conn([&](Connection& conn) {
        return cold_start_install_locked(state, conn, scope_of(conn), opened->cloud, opened->key, generation);
    });
    opened->key.wipe();
    if (!outcome) return Err(outcome.error());
    if (*outcome != InstallOutcome::already_installed) {
        log()->info("vault-sync: cold start installed vault {}", opened->cloud.vault_id);
        vault_sync::on_unlock(app, state);
    }
    auto status = db.with_conn([&](Connection& conn) -> std::expected<Json, std::string> {
        return vault::status_of(state, conn, scope_of(conn)).to_json();
    });
    if (!status) return Err(status.error());
    return std::move(*status);
}

}  // namespace quorvy::vault_sync
