/*
 * Keeps small named secrets as encrypted vault items of type "custom" and serves them to page
 * commands and to back-end callers. Both build a SecretId from the account database that is open
 * now, then call get, set or remove, which do their database work inside locked. There open_vault
 * supplies scope, vault id and key, find looks for a matching record and write stores one. A
 * record whose value is null marks a secret as absent, so get stops at it and does not turn to the
 * old keychain. Keychain calls run between or after the locked passes, so a later pass has to look
 * at the database again.
 */
#include "vault/secure_storage.hpp"

#include <exception>

#include "command/command_table.hpp"
#include "common/log.hpp"
#include "framework/framework.hpp"
#include "vault/items.hpp"
#include "vault/lock.hpp"
#include "vault/rows.hpp"
#include "vault/snapshot.hpp"
#include "vault/sync_seam.hpp"
#include "vault/wiped.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/detail.hpp"
#include "vault_core/item.hpp"

namespace quorvy::secure_storage {
namespace {

using Err = std::unexpected<std::string>;
using Json = common::json::Json;
using sync::Connection;
using sync::Statement;
using App = framework::AppHandle*;

auto log() { return common::logger("quorvy::vault::secure_storage"); }

// What one locked pass needs to read records. It is built anew in each pass, because the vault may
// be locked or the account changed between two passes.
struct OpenVault {
    std::string scope;
    std::string vault_id;
    vault::Dek key;
};

// Tells two refusals apart. Without a key in memory, a missing meta row or one without kdf means
// the vault was never set up, and any other row means it is merely locked.
std::expected<OpenVault, std::string> open_vault(const vault::VaultState& state, Connection& conn) {
    std::string scope = vault::scope_of(conn);
    auto meta = vault::get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!state.dek) {
        if (!*meta || !(*meta)->kdf) return Err(std::string("vault_needs_bootstrap"));
        return Err(std::string(vault::kVaultLocked));
    }
    // A key in memory does not prove that this scope has a meta row, and the row is dereferenced
    // next.
    if (!*meta) return Err(std::string("vault_needs_bootstrap"));
    return OpenVault{std::move(scope), (*meta)->vault_id, *state.dek};
}

// A Found without a value is a record that says "absent"; an empty optional around Found means
// there is no record at all. get and remove treat the two differently.
struct Found {
    std::string item_id;
    std::optional<std::string> value;
};

// A missing member or one that is not text counts as unequal, and the type test has to come before
// get_ref, which needs a string.
bool text_equals(const Json& record, std::string_view key, std::string_view expected) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Looks up by hashed name, then lets the decrypted content decide. Rows come newest first, so
// among duplicates the latest readable match wins.
std::expected<std::optional<Found>, std::string> find(Connection& conn, const OpenVault& open, const SecretId& id) {
    // The ids are gathered in full and the statement ends with its block, before the loop below
    // runs more queries on the same connection.
    std::vector<std::string> ids;
    {
        auto st = Statement::prepare(conn,
                                     "SELECT id FROM vault_items WHERE workspace_id = ?1 AND name = ?2 AND "
                                     "item_type = ?3 AND deleted = 0 ORDER BY updated_at DESC");
        if (!st) return Err(st.error());
        if (auto b = st->bind_all(open.scope, id.item_name(), std::string("custom")); !b) return Err(b.error());
        while (true) {
            auto more = st->step();
            if (!more) return Err(more.error());
            if (!*more) break;
            if (!st->column_is_null(0)) ids.push_back(st->column_text(0));
        }
    }
    for (const auto& item_id : ids) {
        auto row = vault::get_item_row(conn, open.scope, item_id);
        if (!row) return Err(row.error());
        // Both parts are dereferenced for decryption, so a row lacking either is passed over.
        if (!*row || !(*row)->nonce || !(*row)->data) continue;
        // The additional data ties a blob to this vault and this item id, so one encrypted for
        // another item does not decrypt here.
        auto aad = vault_core::aad::item_aad(open.vault_id, item_id);
        if (!aad) return Err(aad.error());
        auto record = vault_core::item::decrypt_blob(open.key.bytes(), *aad, *(*row)->nonce, *(*row)->data);
        // One unreadable record must not hide an older readable duplicate. If none can be read,
        // the result is the same as for a secret that was not stored.
        if (!record) {
            log()->warn("secure_storage: skipping an unreadable record: {}", record.error());
            continue;
        }
        // The name is a shortened hash, so the three stored fields confirm that the record belongs
        // to this id.
        if (!record->is_object() || !text_equals(*record, "account", id.owner) ||
            !text_equals(*record, "extension", id.extension_id) || !text_equals(*record, "key", id.key))
            continue;
        Found found{item_id, std::nullopt};
        if (auto v = record->find("value"); v != record->end() && v->is_string()) found.value = v->get<std::string>();
        // The text has been copied into found, so the plain text left in the record's own buffer
        // is overwritten before the record is freed.
        if (auto v = record->find("value"); v != record->end() && v->is_string()) {
            auto& s = v->get_ref<std::string&>();
            common::wipe(s.data(), s.size());
        }
        return found;
    }
    return std::nullopt;
}

// Inserts or overwrites the record for id; no value stores the null marker. It takes no lock
// itself and must run inside locked, where find and the put see the same state.
std::expected<void, std::string> write(const vault::VaultState& state, Connection& conn, const SecretId& id,
                                       std::optional<std::string_view> value) {
    auto open = open_vault(state, conn);
    if (!open) return Err(open.error());
    auto found = find(conn, *open, id);
    if (!found) return Err(found.error());
    std::optional<std::string> item_id;
    // Reusing the item id overwrites in place and skips the count, so a full group still accepts
    // new values and deletions for the secrets it has.
    if (*found) {
        item_id = (*found)->item_id;
    } else {
        // Null markers have deleted = 0 and so use up places too. The prefix is compared with
        // substr because its underscores would be wildcards in LIKE.
        auto st = Statement::prepare(conn,
                                     "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND item_type = ?2 AND "
                                     "deleted = 0 AND substr(name, 1, length(?3)) = ?3");
        if (!st) return Err(st.error());
        if (auto b = st->bind_all(open->scope, std::string("custom"), id.group_prefix()); !b) return Err(b.error());
        // COUNT yields one row even for an empty group, so just the error needs a look.
        if (auto s = st->step(); !s) return Err(s.error());
        // With 255 records counted the new one becomes number 256; with 256 it is refused.
        if (st->column_int(0) >= kMaxPerGroup) return Err(std::string(kFull));
    }
    Json record = Json::object();
    record["account"] = id.owner;
    record["extension"] = id.extension_id;
    record["key"] = id.key;
    record["value"] = value ? Json(std::string(*value)) : Json(nullptr);
    auto put = vault::put_internal_item_locked(state, conn, item_id, "custom", id.item_name(), record, "off");
    // Wiped before put is examined, so the plain text is cleared after a failed put as well.
    if (record["value"].is_string()) {
        auto& s = record["value"].get_ref<std::string&>();
        common::wipe(s.data(), s.size());
    }
    if (!put) return Err(put.error());
    vault::refresh_snapshot_for_conn(conn, open->scope);
    return {};
}

// One transaction: the vault state held, then the owner-guarded database.
template <class F>
auto locked(vault::SharedVault& vault, sync::SyncDb& db, const SecretId& id, bool touch, F&& body)
    -> std::invoke_result_t<F, vault::VaultState&, Connection&> {
    auto guard = vault::lock_state(vault);
    if (!guard) return Err(guard.error());
    vault::VaultState& state = **guard;
    // Happens before the body, so a call that then fails has touched the state too. get passes
    // false in both passes, even where the second one writes.
    if (touch) state.touch();
    // The id was made before any lock was taken. The target check keeps a secret of one account
    // from being looked up or stored in another's database after a switch.
    return db.with_conn_if_owner(id.target, [&](Connection& conn) { return body(state, conn); });
}

// Turns anything thrown by the body into an error text, so that the three commands answer with an
// error instead of letting an exception out.
template <class F>
auto guarded_task(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Err("vault task failed: " + std::string(e.what()));
    } catch (...) {
        return Err(std::string("vault task failed: unknown fault"));
    }
}

// Tests the prefix and not single ids, so "quorvy.int.mcp" and later ids of that family are
// refused alike. The backend_ functions do not pass through here.
std::expected<void, std::string> page_may_use(std::string_view extension_id) {
    if (extension_id.starts_with(kBackendPrefix)) return Err(std::string(kNotFromPage));
    return {};
}

// The page gets JSON null both for a secret that was not stored and for a deleted one.
std::expected<Json, std::string> get_cmd(App app, std::string extension_id, std::string key) {
    if (auto ok = page_may_use(extension_id); !ok) return Err(ok.error());
    return guarded_task([&]() -> std::expected<Json, std::string> {
        auto* shared = vault::vault_of(*app);
        auto* db = app->try_state<sync::SyncDb>();
        if (!shared || !db) return Err(std::string(sync::kUnavailable));
        legacy_keychain::OsKeychain keychain;
        auto value = get(*shared, *db, keychain, secret_id(db, extension_id, key));
        if (!value) return Err(value.error());
        return *value ? Json(**value) : Json(nullptr);
    });
}

std::expected<void, std::string> set_cmd(App app, std::string extension_id, std::string key, std::string value) {
    // Set up ahead of the check, so the early return for a refused id is covered too.
    vault::Wiped wiped{&value};
    if (auto ok = page_may_use(extension_id); !ok) return Err(ok.error());
    return guarded_task([&]() -> std::expected<void, std::string> {
        auto* shared = vault::vault_of(*app);
        auto* db = app->try_state<sync::SyncDb>();
        if (!shared || !db) return Err(std::string(sync::kUnavailable));
        return set(*shared, *db, secret_id(db, extension_id, key), value);
    });
}

std::expected<void, std::string> delete_cmd(App app, std::string extension_id, std::string key) {
    if (auto ok = page_may_use(extension_id); !ok) return Err(ok.error());
    return guarded_task([&]() -> std::expected<void, std::string> {
        auto* shared = vault::vault_of(*app);
        auto* db = app->try_state<sync::SyncDb>();
        if (!shared || !db) return Err(std::string(sync::kUnavailable));
        legacy_keychain::OsKeychain keychain;
        return remove(*shared, *db, keychain, secret_id(db, extension_id, key));
    });
}

}  // namespace

std::string hash_hex(std::string_view tag, std::initializer_list<std::string_view> parts, std::size_t n) {
    std::string input(tag);
    // The NUL after the tag and after each part keeps their borders in the hash: {"ab", "c"} and
    // {"a", "bc"} give different input.
    input.push_back('\0');
    for (auto p : parts) {
        input.append(p);
        input.push_back('\0');
    }
    auto digest = vault_core::detail::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // n counts bytes, so 4 gives 8 digits; above 32 the digest length ends the loop at 64 digits.
    for (std::size_t i = 0; i < n && i < digest.size(); ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

// The key is left out, so all secrets of one owner and extension share the prefix and write can
// count them by it. A changed tag or length would leave stored items out of reach.
std::string SecretId::group_prefix() const {
    return "__secret_" + hash_hex("quorvy-secret-group-v1", {owner, extension_id}, 4) + "_";
}
// 18 characters of prefix and 32 hex digits, 50 in all. find depends on the same id giving the
// same name each time.
std::string SecretId::item_name() const {
    return group_prefix() + hash_hex("quorvy-secret-v1", {owner, extension_id, key}, 16);
}
std::string SecretId::legacy_account() const { return owner + ":" + extension_id + ":" + key; }

// Without a database, a readable owner or a signed-in user, the id stays "_local" with the local
// target. Otherwise owner and target come from one reading, so the hashed name and the database
// check agree.
SecretId secret_id(sync::SyncDb* db, std::string_view extension_id, std::string_view key) {
    SecretId id;
    id.owner = "_local";
    id.extension_id = std::string(extension_id);
    id.key = std::string(key);
    if (db)
        if (auto owner = db->current_owner(); owner && *owner && (*owner)->is_user()) {
            id.owner = (*owner)->user_id();
            id.target = **owner;
        }
    return id;
}

SecretId secret_id(framework::AppHandle& app, std::string_view extension_id, std::string_view key) {
    return secret_id(app.try_state<sync::SyncDb>(), extension_id, key);
}

// Reads the vault first and the old keychain on a miss, then stores what it learned. An empty
// result stands for both absent and deleted.
std::expected<std::optional<std::string>, std::string> get(vault::SharedVault& vault, sync::SyncDb& db,
                                                           legacy_keychain::LegacyKeychain& keychain,
                                                           const SecretId& id) {
    auto first = locked(vault, db, id, false,
                        [&](vault::VaultState& state, Connection& conn) -> std::expected<std::optional<Found>, std::string> {
                            auto open = open_vault(state, conn);
                            if (!open) return Err(open.error());
                            return find(conn, *open, id);
                        });
    if (!first) return Err(first.error());
    // A null marker ends the call here too, with an empty value.
    if (*first) return (*first)->value;

    std::optional<std::string> legacy;
    // Runs with no lock held, so a slow keychain does not block the vault. A failed read counts as
    // no entry.
    if (auto read = keychain.read(kLegacyService, id.legacy_account()))
        legacy = std::move(*read);
    else
        log()->warn("secure_storage: old keychain entry unreadable, not retried: {}", read.error());

    auto second = locked(vault, db, id, false,
                         [&](vault::VaultState& state, Connection& conn) -> std::expected<std::optional<std::string>, std::string> {
                             auto open = open_vault(state, conn);
                             if (!open) return Err(open.error());
                             // Another call may have stored the secret while the locks were free;
                             // its record wins over the keychain's text.
                             auto found = find(conn, *open, id);
                             if (!found) return Err(found.error());
                             if (*found) return (*found)->value;
                             std::optional<std::string_view> value;
                             if (legacy) value = *legacy;
                             // With no legacy text this writes the null marker, so the next get
                             // ends in its first pass.
                             if (auto w = write(state, conn, id, value); !w) return Err(w.error());
                             return legacy;
                         });
    if (!second) {
        // The keychain entry is still in place, so a later get can try the move again.
        if (legacy) common::wipe(legacy->data(), legacy->size());
        return Err(second.error());
    }
    // The entry is deleted once the vault holds a record, so a failure on the way does not lose
    // the secret. If the deletion fails, the vault record still answers first.
    if (legacy) {
        if (auto r = keychain.remove(kLegacyService, id.legacy_account()); !r)
            log()->warn("secure_storage: could not delete the old keychain entry: {}", r.error());
        common::wipe(legacy->data(), legacy->size());
    }
    return second;
}

// Leaves the keychain alone: once the record exists, get no longer looks for an old entry.
std::expected<void, std::string> set(vault::SharedVault& vault, sync::SyncDb& db, const SecretId& id,
                                     std::string_view value) {
    return locked(vault, db, id, true, [&](vault::VaultState& state, Connection& conn) {
        return write(state, conn, id, value);
    });
}

// Deletes by writing the null marker over the value, not by removing the row; a removed row would
// send get back to the keychain.
std::expected<void, std::string> remove(vault::SharedVault& vault, sync::SyncDb& db,
                                        legacy_keychain::LegacyKeychain& keychain, const SecretId& id) {
    auto first = locked(vault, db, id, true,
                        [&](vault::VaultState& state, Connection& conn) -> std::expected<bool, std::string> {
                            auto open = open_vault(state, conn);
                            if (!open) return Err(open.error());
                            auto found = find(conn, *open, id);
                            if (!found) return Err(found.error());
                            // No record means an old keychain entry may still exist, which the
                            // steps after this pass deal with.
                            if (!*found) return false;
                            if (auto w = write(state, conn, id, std::nullopt); !w) return Err(w.error());
                            return true;
                        });
    if (!first) return Err(first.error());
    if (*first) return {};
    if (auto r = keychain.remove(kLegacyService, id.legacy_account()); !r)
        log()->warn("secure_storage: could not delete the old keychain entry: {}", r.error());
    // Runs even if the keychain deletion failed, so the marker keeps a leftover entry from being
    // moved in by a later get. write searches again and overwrites a record stored in the
    // meantime.
    return locked(vault, db, id, false, [&](vault::VaultState& state, Connection& conn) {
        return write(state, conn, id, std::nullopt);
    });
}

// Skips the page check, so ids under the back-end prefix work here, and passes NoKeychain in place
// of the desktop keychain.
std::expected<std::optional<std::string>, std::string> backend_get(framework::AppHandle& app,
                                                                   std::string_view extension_id, std::string_view key) {
    auto* shared = vault::vault_of(app);
    auto* db = app.try_state<sync::SyncDb>();
    if (!shared || !db) return Err(std::string(sync::kUnavailable));
    legacy_keychain::NoKeychain none;
    return get(*shared, *db, none, secret_id(db, extension_id, key));
}

std::expected<void, std::string> backend_set(framework::AppHandle& app, std::string_view extension_id,
                                             std::string_view key, std::string_view value) {
    auto* shared = vault::vault_of(app);
    auto* db = app.try_state<sync::SyncDb>();
    if (!shared || !db) return Err(std::string(sync::kUnavailable));
    return set(*shared, *db, secret_id(db, extension_id, key), value);
}

std::expected<void, std::string> backend_delete(framework::AppHandle& app, std::string_view extension_id,
                                                std::string_view key) {
    auto* shared = vault::vault_of(app);
    auto* db = app.try_state<sync::SyncDb>();
    if (!shared || !db) return Err(std::string(sync::kUnavailable));
    legacy_keychain::NoKeychain none;
    return remove(*shared, *db, none, secret_id(db, extension_id, key));
}

// Owner and target do not depend on extension or key, so empty texts will do.
std::string backend_owner(framework::AppHandle& app) {
    const SecretId id = secret_id(app, "", "");
    return id.owner + "|" + id.target.describe();
}

void register_commands(command::CommandTable& table) {
    // The argument names stand in the order of the function's parameters.
    table.bind_fn("secure_storage_get", &get_cmd, {"app", "extensionId", "key"});
    table.bind_fn("secure_storage_set", &set_cmd, {"app", "extensionId", "key", "value"});
    table.bind_fn("secure_storage_delete", &delete_cmd, {"app", "extensionId", "key"});
}

}  // namespace quorvy::secure_storage
