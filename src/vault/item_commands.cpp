/*
 * Carries the vault commands from the command table to the item store. A call enters a small
 * handler, passes through guarded_task and reaches a vault_ body, which takes the vault lock first
 * and only then enters with_conn; keep that order when adding a command. The bodies also serve
 * callers that bypass the command table. Writes are announced after the lock is released, and
 * failures travel as strings in std::expected.
 */
#include "vault/item_commands.hpp"

#include <exception>

#include "command/command_table.hpp"
#include "framework/state.hpp"
#include "vault/items.hpp"
#include "vault/lock.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using Vault = command::State<framework::Shared<VaultState>>;
using Db = command::State<sync::SyncDb>;
using App = framework::AppHandle*;

// Turns an exception from the body into an error string, so a command has one failure channel. The
// return type follows the body, so Json and void results both work, but it must be a std::expected
// that can be built from Err.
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

std::expected<Json, std::string> list_cmd(Vault vault, Db db) {
    return guarded_task([&] { return vault_list(*vault.value, db.value); });
}
std::expected<Json, std::string> search_cmd(Vault vault, Db db, std::string query) {
    return guarded_task([&] { return vault_search(*vault.value, db.value, query); });
}
std::expected<Json, std::string> get_cmd(Vault vault, Db db, std::string id) {
    return guarded_task([&] { return vault_get_item(*vault.value, db.value, id); });
}
std::expected<Json, std::string> put_cmd(App app, Vault vault, Db db, Json item) {
    return guarded_task([&] { return vault_put_item(*app, *vault.value, db.value, item); });
}
std::expected<void, std::string> delete_cmd(App app, Vault vault, Db db, std::string id) {
    return guarded_task([&] { return vault_delete_item(*app, *vault.value, db.value, id); });
}
// Needs neither the vault state nor the database: the answer depends on hosts alone, and the plain
// Json converts into a successful result.
std::expected<Json, std::string> site_keys_cmd(std::vector<std::string> hosts) {
    return vault_site_keys::vault_site_keys(hosts);
}

}  // namespace

// Refuses with kVaultLocked when no key is loaded, although the listing decrypts nothing and reads
// only clear columns. The guard lives until the return, so the state stays locked during the read.
std::expected<Json, std::string> vault_list(SharedVault& shared, sync::SyncDb& db) {
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    if (!(*guard)->dek) return Err(std::string(kVaultLocked));
    return db.with_conn([](Connection& conn) { return list_read(conn); });
}

// A missing managed state gets the same kVaultLocked answer as a vault without a key.
std::expected<Json, std::string> vault_list(framework::AppHandle& app) {
    SharedVault* shared = vault_of(app);
    auto* db = app.try_state<sync::SyncDb>();
    if (!shared || !db) return Err(std::string(kVaultLocked));
    return vault_list(*shared, *db);
}

std::expected<Json, std::string> vault_search(SharedVault& shared, sync::SyncDb& db, std::string_view query) {
    // Done before locking because it needs no vault state. search_read relies on it: matches_query
    // lowers the stored text but not the query.
    const std::string normalized = normalize_query(query);
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    if (!(*guard)->dek) return Err(std::string(kVaultLocked));
    return db.with_conn([&](Connection& conn) { return search_read(conn, normalized); });
}

std::expected<Json, std::string> vault_get_item(SharedVault& shared, sync::SyncDb& db, std::string_view id) {
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    VaultState& state = **guard;
    // Runs before the key check, so it happens for a locked vault too.
    state.touch();
    if (!state.dek) return Err(std::string(kVaultLocked));
    const Dek key = *state.dek;
    return db.with_conn([&](Connection& conn) { return get_read(conn, key, id); });
}

std::expected<Json, std::string> vault_put_item(framework::AppHandle& app, SharedVault& shared, sync::SyncDb& db,
                                                const Json& value) {
    // Shape and rules are checked before the lock is taken. check_put_item hands back the trimmed
    // name, and that one is stored, not item->name.
    auto item = put_item_from_json(value);
    if (!item) return Err(item.error());
    auto name = check_put_item(*item);
    if (!name) return Err(name.error());
    std::expected<PutOutcome, std::string> outcome;
    {
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        VaultState& state = **guard;
        state.touch();
        // There is no key check in this block because put_transaction makes it.
        outcome = db.with_conn([&](Connection& conn) { return put_transaction(state, conn, *item, *name); });
    }
    if (!outcome) return Err(outcome.error());
    // A committed item is announced even when a later step failed; that failure is the answer.
    const Json& envelope = outcome->envelope;
    // The id comes from the envelope, so a new item is announced under its generated id.
    announce_local_change(app, envelope.contains("id") ? envelope["id"] : Json(nullptr), "put");
    if (outcome->later_error) return Err(*outcome->later_error);
    return std::move(outcome->envelope);
}

std::expected<void, std::string> vault_delete_item(framework::AppHandle& app, SharedVault& shared, sync::SyncDb& db,
                                                   std::string_view id) {
    {
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        VaultState& state = **guard;
        state.touch();
        if (!state.dek) return Err(std::string(kVaultLocked));
        // Deleting an item that is already deleted also succeeds, so it is announced again.
        if (auto r = db.with_conn([&](Connection& conn) { return delete_transaction(conn, id); }); !r) return r;
    }
    announce_local_change(app, id, "delete");
    return {};
}

// Each list names the handler's parameters in order, as app, state, db, item for put_cmd; change
// both together.
void register_item_commands(command::CommandTable& table) {
    table.bind_fn("vault_list", &list_cmd, {"state", "db"});
    table.bind_fn("vault_search", &search_cmd, {"state", "db", "query"});
    table.bind_fn("vault_get_item", &get_cmd, {"state", "db", "id"});
    table.bind_fn("vault_put_item", &put_cmd, {"app", "state", "db", "item"});
    table.bind_fn("vault_delete_item", &delete_cmd, {"app", "state", "db", "id"});
    table.bind_fn("vault_site_keys", &site_keys_cmd, {"hosts"});
}

}  // namespace quorvy::vault
