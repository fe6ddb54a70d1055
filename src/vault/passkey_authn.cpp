/*
 * Serves the vault's logins and passkeys to the authenticator and writes back what a ceremony
 * produced. The calls that need plaintext go through with_unlocked, which takes the vault lock,
 * checks for the data key and then lends out a database connection. Reads merge separately stored
 * passkey records into their login before building a view; writes go the other way, through the
 * passkey store, and are announced once the lock is released. Decrypted JSON is wiped by hand on
 * the normal path, so a new step that copies it needs its own wipe.
 */
#include "vault/passkey_authn.hpp"

#include "framework/framework.hpp"
#include "sync/db/db.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/items.hpp"
#include "vault/passkey_store.hpp"
#include "vault/sync_seam.hpp"
#include "vault/wiped.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/merge.hpp"
#include "vault_core/passkey_records.hpp"
#include "vault_core/time.hpp"

namespace quorvy::vault {

namespace {

using Err = std::unexpected<std::string>;
using ceremony::CeremonyError;

// A missing key and a value of another type both give nullopt, so malformed fields read as absent
// instead of throwing.
std::optional<std::string> text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An entry of the deleted list may be a bare credential id or an object holding one; other shapes
// give nullopt and are skipped by view_of.
std::optional<std::string> credential_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return text_of(v, "credentialId");
  return std::nullopt;
}

// The caller must have checked that nonce and data are present, since both are dereferenced here.
// The associated data is built from the vault id and row id, so it has to be the same pair the
// blob was sealed with.
std::expected<Json, std::string> open_item(const VaultItemRow& row, std::string_view vault_id, const Dek& key) {
  auto aad = vault_core::aad::item_aad(vault_id, row.id);
  if (!aad) return Err(aad.error());
  return vault_core::item::decrypt_blob(key.bytes(), *aad, *row.nonce, *row.data);
}

// Expects the combined body, in which the login's records already stand beside its embedded
// passkeys. Empty user names and URLs are left unset.
ceremony::VaultItemView view_of(const VaultItemRow& row, const Json& data) {
  ceremony::VaultItemView v;
  v.id = row.id;
  v.name = row.name;
  if (auto u = text_of(data, "username"); u && !u->empty()) v.user_name = std::move(*u);
  if (auto u = text_of(data, "url"); u && !u->empty()) v.url_host = lenient_host(*u);
  if (auto p = data.find("passkeys"); p != data.end() && p->is_array())
    for (const auto& e : *p) {
      auto id = text_of(e, "credentialId");
      auto rp = text_of(e, "rpId");
      // An entry without both a credential id and a relying party id is dropped, while the
      // remaining entries are still used.
      if (!id || !rp) continue;
      ceremony::PasskeyView k;
      k.credential_id = std::move(*id);
      k.rp_id = std::move(*rp);
      k.user_handle = text_of(e, "userHandle");
      k.user_name = text_of(e, "userName");
      k.name = text_of(e, "name");
      if (auto pk = text_of(e, "privateKey")) {
        // The key is copied into secret memory first and the plain string is overwritten
        // afterwards; the reverse order would store a blanked key.
        k.private_key = common::SecretBytes(std::string_view(*pk));
        common::wipe(pk->data(), pk->size());
      }
      v.passkeys.push_back(std::move(k));
    }
  if (auto d = data.find("passkeysDeleted"); d != data.end() && d->is_array())
    for (const auto& t : *d)
      if (auto id = credential_of(t)) v.deleted_credential_ids.push_back(std::move(*id));
  return v;
}

// Runs body with the key present and the vault lock held until body returns. The lock comes before
// the connection, and other code taking both should keep that order to avoid a deadlock. Body has
// to return an expected with a string error, because the early exits convert to its return type.
template <typename F>
auto with_unlocked(framework::AppHandle& app, SharedVault& shared, F&& body)
    -> decltype(body(std::declval<const VaultState&>(), std::declval<Connection&>())) {
  auto guard = lock_state(shared);
  if (!guard) return Err(guard.error());
  const VaultState& state = **guard;
  if (!state.dek) return Err(std::string(kVaultLocked));
  auto* db = app.try_state<sync::SyncDb>();
  if (!db) return Err(std::string("sync db unavailable (failed to open or locked)"));
  return db->with_conn([&](Connection& conn) { return body(state, conn); });
}

// The locked state is recognised by its exact text, so an error that wraps or extends kVaultLocked
// would turn into an internal error.
CeremonyError as_ceremony(const std::string& text) {
  if (text == kVaultLocked) return CeremonyError(CeremonyError::Kind::vault_locked);
  return CeremonyError::internal(text);
}

}  // namespace

ceremony::Result<std::vector<ceremony::VaultItemView>> VaultReader::password_items() {
  auto out = with_unlocked(app_, state_, [](const VaultState& state, Connection& conn)
                                             -> std::expected<std::vector<ceremony::VaultItemView>, std::string> {
    const Dek& key = *state.dek;
    const std::string scope = scope_of(conn);
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    // A scope without a vault metadata row is reported as locked, the same answer as a missing
    // key.
    if (!*meta) return Err(std::string(kVaultLocked));
    auto rows = item_rows_of(conn, scope);
    if (!rows) return Err(rows.error());
    // Records of the whole scope are decrypted once here and then matched to each login by id,
    // instead of being loaded again for every login.
    auto records = passkey_store::load_all(conn, scope, (*meta)->vault_id, key);
    if (!records) return Err(records.error());
    std::vector<ceremony::VaultItemView> items;
    for (const VaultItemRow& row : *rows) {
      if (row.deleted || row.item_type != "password" || !row.nonce || !row.data) continue;
      auto data = open_item(row, (*meta)->vault_id, key);
      // One login that fails to decrypt fails the whole listing; it is not skipped.
      if (!data) return Err(data.error());
      std::vector<passkey_store::Record> own;
      for (const auto& r : *records)
        if (r.login_id == row.id) own.push_back(r);
      auto combined = passkey_store::combined_body(row.id, *data, own);
      // The inputs are wiped before the result is tested, so they are cleared whether or not
      // combining succeeded.
      wipe_json_texts(*data);
      for (auto& r : own) wipe_json_texts(r.data);
      if (!combined) return Err(combined.error());
      items.push_back(view_of(row, *combined));
      wipe_json_texts(*combined);
    }
    for (auto& r : *records) wipe_json_texts(r.data);
    return items;
  });
  if (!out) return std::unexpected(as_ceremony(out.error()));
  return std::move(*out);
}

// A lock that cannot be taken answers false, just like a vault that is locked.
bool passkey_unlocked(SharedVault& shared) {
  auto guard = lock_state(shared);
  return guard && (**guard).unlocked();
}

// Works in one transaction: drop the passkey being replaced, or create a login, then write the new
// record. Commit comes last, so an error at an earlier step returns without committing the removal
// of the old passkey.
ceremony::Result<std::string> passkey_write_item(framework::AppHandle& app, SharedVault& shared,
                                                 const ceremony::CreateResult& created) {
  const std::string rp_id = created.passkey.value("rpId", "");
  auto stored = with_unlocked(app, shared, [&](const VaultState& state,
                                               Connection& conn) -> std::expected<std::string, std::string> {
    const Dek& key = *state.dek;
    const std::string scope = scope_of(conn);
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(kVaultLocked));
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    std::string login_id;
    if (created.item_id) {
      login_id = *created.item_id;
      auto row = get_item_row(conn, scope, login_id);
      if (!row) return Err(row.error());
      if (!*row || (*row)->deleted || (*row)->item_type != "password" || !(*row)->nonce || !(*row)->data)
        return Err(std::string("the chosen login is not in the vault"));
      // The passkey of this relying party that the user agreed to replace.
      auto data = open_item(**row, (*meta)->vault_id, key);
      if (!data) return Err(data.error());
      auto records = passkey_store::load_all(conn, scope, (*meta)->vault_id, key);
      if (!records) return Err(records.error());
      // Deletions are queued for sync when the login's mode, resolved against the vault default,
      // is on and the vault metadata has key derivation settings.
      const bool queue = vault_core::merge::sync_is_on((*row)->sync_mode, (*meta)->sync_default) &&
                         (*meta)->kdf.has_value();
      for (auto& r : *records) {
        // The stored id is normalised but rp_id is used as it came, so the created passkey must
        // already carry the normalised form to match. Other logins' records for the same relying
        // party stay untouched.
        if (r.login_id == login_id && ceremony::normalize_rp_id(r.data.value("rpId", "")) == rp_id)
          if (auto t = tombstone_item_row(conn, scope, r.id, now_unix_millis(), queue); !t) return Err(t.error());
        wipe_json_texts(r.data);
      }
      // The replaced passkey may also still be embedded in the login body, so that list is
      // filtered as well. Entries that are not objects are kept.
      if (auto p = data->find("passkeys"); p != data->end() && p->is_array()) {
        Json kept = Json::array();
        for (auto& e : *p)
          if (!e.is_object() || ceremony::normalize_rp_id(e.value("rpId", "")) != rp_id) kept.push_back(e);
        // The login is resealed only if an entry was dropped: two entries with one match leave
        // one, and the differing sizes trigger the write.
        if (kept.size() != p->size()) {
          *p = std::move(kept);
          PutItem update{login_id, "password", (*row)->name, std::nullopt, std::nullopt, *data};
          if (auto w = put_item_locked(state, conn, update, (*row)->name, true); !w) return Err(w.error());
          wipe_json_texts(update.data);
        }
      }
      wipe_json_texts(*data);
    } else {
      Json data = Json::object();
      data["username"] = created.passkey.value("userName", "");
      data["url"] = "https://" + rp_id;
      PutItem item{std::nullopt, "password", created.new_item_name, std::nullopt, std::nullopt, data};
      auto name = check_put_item(item);
      if (!name) return Err(name.error());
      auto envelope = put_item_locked(state, conn, item, *name, false);
      if (!envelope) return Err(envelope.error());
      login_id = (*envelope)["id"].get<std::string>();
    }
    // Both branches meet here and read the row from the database, because the record takes its
    // login id, scope and sync mode from it and a new login has no row in hand yet.
    auto login = get_item_row(conn, scope, login_id);
    if (!login) return Err(login.error());
    if (!*login) return Err(std::string("the chosen login is not in the vault"));
    Json record = created.passkey;
    auto w = passkey_store::write_passkey_record(conn, **meta, key, **login, record);
    wipe_json_texts(record);
    if (!w) return Err(w.error());
    if (auto c = tx->commit(); !c) return Err(c.error());
    return login_id;
  });
  if (!stored) return std::unexpected(as_ceremony(stored.error()));
  // Runs after the commit and after with_unlocked has released the vault lock, so listeners are
  // told about stored data.
  announce_local_change(app, std::string_view(*stored), "put");
  return *stored;
}

std::expected<void, std::string> passkey_touch_last_used(framework::AppHandle& app, SharedVault& shared,
                                                         std::string_view item_id, std::string_view credential_id) {
  auto done = with_unlocked(app, shared, [&](const VaultState& state, Connection& conn) -> std::expected<bool, std::string> {
    const Dek& key = *state.dek;
    const std::string scope = scope_of(conn);
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(kVaultLocked));
    auto login = get_item_row(conn, scope, item_id);
    if (!login) return Err(login.error());
    if (!*login || (*login)->deleted) return Err(std::string(kItemNotFound));
    const auto now_ms = now_unix_millis();
    // The text stamp has whole seconds, so 1700000000123 ms is formatted from 1700000000; the full
    // value goes into the millisecond fields.
    const auto stamp = vault_core::time::iso8601_from_unix(now_ms / 1000);
    auto records = passkey_store::load_all(conn, scope, (*meta)->vault_id, key);
    if (!records) return Err(records.error());
    std::optional<Json> found;
    for (auto& r : *records) {
      // The match is copied out before its source is wiped, and the loop runs on so that the other
      // decrypted records are wiped too.
      if (r.login_id == item_id && r.data.value("credentialId", "") == credential_id) found = r.data;
      wipe_json_texts(r.data);
    }
    if (!found) return Err(std::string("the passkey is not in the vault"));
    (*found)["lastUsedAt"] = stamp;
    (*found)["lastUsedAtMs"] = now_ms;
    (*found)["updatedAtMs"] = now_ms;
    // Goes through the same writer as a new passkey, so the record keeps its id, gains a version
    // and is merged with the stored body.
    auto w = passkey_store::write_passkey_record(conn, **meta, key, **login, *found);
    wipe_json_texts(*found);
    if (!w) return Err(w.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  announce_local_change(app, item_id, "put");
  return {};
}

}  // namespace quorvy::vault
