/*
 * Serves the commands that show a saved database connection, save it, or change its password, and
 * holds the password rules they share. A command reads the item through stored_item, derives new
 * data with apply_password and passes a freshly built record to save; the info command instead
 * returns the item through without_password. Passwords are wiped in place at several steps, so the
 * order of copying, wiping and returning matters.
 */
#include "db_vault/db_vault.hpp"

#include <exception>

#include "command/command_table.hpp"
#include "common/json_read.hpp"
#include "framework/state.hpp"
#include "sync/db/db.hpp"
#include "vault/item_commands.hpp"
#include "vault/items.hpp"
#include "vault/state.hpp"
#include "vault/wiped.hpp"

namespace quorvy::db_vault {
namespace {

using Err = std::unexpected<std::string>;
using App = framework::AppHandle*;
using Vault = command::State<framework::Shared<vault::VaultState>>;
using Db = command::State<sync::SyncDb>;

// Exceptions from the body become error strings here and do not reach the command's caller. The
// body's return type must therefore be constructible from Err.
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

// Works on the string's own buffer through a reference, so it has to run before the member is
// erased or replaced. The member itself stays, and values that are not objects or passwords that
// are not strings are left alone.
void wipe_password(Json& data) {
    if (!data.is_object()) return;
    if (auto it = data.find("password"); it != data.end() && it->is_string()) {
        auto& s = it->get_ref<std::string&>();
        common::wipe(s.data(), s.size());
    }
}

// The stored connection item, or the read's error.
std::expected<Json, std::string> stored_item(vault::SharedVault& shared, sync::SyncDb& db, std::string_view id) {
    auto item = vault::vault_get_item(shared, db, id);
    if (!item) return item;
    if (!item->contains("type") || (*item)["type"] != "dbConnection") {
        // The item was already read in full, so a password in an item of another type is wiped
        // before the refusal.
        if (item->contains("data")) wipe_password((*item)["data"]);
        return Err(std::string("not_a_db_connection"));
    }
    return item;
}

// Copies a member into the save record only when present and not null.
void copy_member(const Json& from, Json& to, const char* name) {
    if (!from.is_object()) return;
    if (auto it = from.find(name); it != from.end() && !it->is_null()) to[name] = *it;
}

std::expected<Json, std::string> save(framework::AppHandle& app, vault::SharedVault& shared, sync::SyncDb& db,
                                      Json record) {
    // The parse is a trial run that turns a malformed record into an "invalid connection" error
    // before anything is written. Its result is a second holder of the password and is wiped at
    // once; the store call below takes the original record.
    auto parsed = vault::put_item_from_json(record);
    if (parsed) wipe_password(parsed->data);
    if (!parsed) {
        wipe_password(record["data"]);
        return Err("invalid connection: " + parsed.error());
    }
    auto saved = vault::vault_put_item(app, shared, db, record);
    wipe_password(record["data"]);
    return saved;
}

std::expected<Json, std::string> info_cmd(Vault vault, Db db, std::string id) {
    return guarded_task([&]() -> std::expected<Json, std::string> {
        auto item = stored_item(*vault.value, db.value, id);
        if (!item) return item;
        return without_password(std::move(*item));
    });
}

std::expected<Json, std::string> save_cmd(App app, Vault vault, Db db, Json item, Json password_action,
                                          std::optional<std::string> password) {
    // Declared ahead of the first return, so its scope covers the early refusal as well as the
    // save.
    vault::Wiped wiped{password ? &*password : nullptr};
    auto action = password_action_from(password_action);
    if (!action) return Err("invalid args `passwordAction` for command `vault_db_connection_save`: " + action.error());
    return guarded_task([&]() -> std::expected<Json, std::string> {
        std::optional<Json> stored;
        // Only a string id makes this a change to an existing item. The stored item is then read
        // first, which also refuses an id that belongs to an item of another type.
        if (item.is_object() && item.contains("id") && item["id"].is_string()) {
            auto s = stored_item(*vault.value, db.value, item["id"].get<std::string>());
            if (!s) return Err(s.error());
            // An item without data yields an optional that holds JSON null, not an empty optional;
            // apply_password finds no object in it and so no password to keep.
            stored = s->contains("data") ? (*s)["data"] : Json(nullptr);
        }
        Json incoming = item.is_object() && item.contains("data") ? item["data"] : Json::object();
        std::optional<std::string_view> pw;
        if (password) pw = *password;
        auto data = apply_password(std::move(incoming), *action, pw, stored);
        // Comes after apply_password, which may copy the old password from here, and before the
        // error check, so that both outcomes pass through it.
        if (stored) wipe_password(*stored);
        if (!data) return Err(data.error());
        Json record = Json::object();
        record["type"] = "dbConnection";
        record["name"] = item.is_object() && item.contains("name") ? item["name"] : Json("");
        record["data"] = std::move(*data);
        // A new connection has no id to copy, and a null member is left out of the record instead
        // of being stored as null.
        copy_member(item, record, "id");
        copy_member(item, record, "sync");
        copy_member(item, record, "favorite");
        return save(*app, *vault.value, db.value, std::move(record));
    });
}

std::expected<Json, std::string> set_password_cmd(App app, Vault vault, Db db, std::string id,
                                                  std::optional<std::string> password) {
    vault::Wiped wiped{password ? &*password : nullptr};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        auto stored = stored_item(*vault.value, db.value, id);
        if (!stored) return stored;
        Json data = stored->contains("data") ? (*stored)["data"] : Json(nullptr);
        std::optional<std::string_view> pw;
        if (password) pw = *password;
        // A missing password means forget, while an empty string is still a password to set. No
        // stored value is passed because only keep reads it.
        auto next = apply_password(std::move(data), password ? PasswordAction::set : PasswordAction::forget, pw,
                                   std::nullopt);
        if (stored->contains("data")) wipe_password((*stored)["data"]);
        if (!next) return Err(next.error());
        Json record = Json::object();
        record["id"] = id;
        record["type"] = "dbConnection";
        record["name"] = stored->contains("name") ? (*stored)["name"] : Json(nullptr);
        // The record is built anew, so the type, name, sync and favorite members have to be
        // carried over from the stored item, or a password change would lose them.
        record["data"] = std::move(*next);
        copy_member(*stored, record, "sync");
        copy_member(*stored, record, "favorite");
        return save(*app, *vault.value, db.value, std::move(record));
    });
}

}  // namespace

std::expected<PasswordAction, std::string> password_action_from(const Json& value) {
    auto name = common::read_variant(value, {"set", "keep", "forget"});
    if (!name) return Err(name.error());
    if (*name == "set") return PasswordAction::set;
    if (*name == "keep") return PasswordAction::keep;
    // read_variant has already refused other names, so only "forget" is left at this point.
    return PasswordAction::forget;
}

std::expected<Json, std::string> without_password(Json item) {
    if (!item.is_object() || !item.contains("type") || item["type"] != "dbConnection")
        return Err(std::string("not_a_db_connection"));
    bool had = false;
    if (auto it = item.find("data"); it != item.end() && it->is_object()) {
        if (auto pw = it->find("password"); pw != it->end()) {
            // The bytes are wiped first, as erasing the member alone would free the string with
            // its content still in memory.
            wipe_password(*it);
            it->erase(pw);
            had = true;
        }
    }
    // The page learns only whether the member was there: data of {"host":"h","password":"p"} comes
    // back as {"host":"h"} with hasPassword true.
    item["hasPassword"] = had;
    return item;
}

std::expected<Json, std::string> apply_password(Json data, PasswordAction action,
                                                std::optional<std::string_view> password,
                                                const std::optional<Json>& stored) {
    if (!data.is_object()) return Err(std::string("data must be an object"));
    // A password inside data is dropped whatever the action, so a new one can arrive only through
    // the password argument. With "p" in data and "q" stored, keep gives "q" and forget gives
    // none.
    wipe_password(data);
    data.erase("password");
    switch (action) {
        case PasswordAction::set:
            if (!password) return Err(std::string("password_required"));
            data["password"] = std::string(*password);
            break;
        case PasswordAction::keep:
            // With nothing stored, keep succeeds and the data simply has no password.
            if (stored && stored->is_object())
                if (auto it = stored->find("password"); it != stored->end() && it->is_string())
                    data["password"] = *it;
            break;
        case PasswordAction::forget:
            break;
    }
    return data;
}

std::expected<Json, std::string> with_stored_password(Json config, const Json& stored) {
    if (!config.is_object()) return Err(std::string("config must be an object"));
    // A password already in the config wins over the stored one. connect_cmd removes that member
    // beforehand, so there the item's own password is filled in.
    if (config.contains("password")) return config;
    if (!stored.is_object()) return Err(std::string("db_password_required"));
    auto it = stored.find("password");
    if (it == stored.end() || !it->is_string()) return Err(std::string("db_password_required"));
    config["password"] = *it;
    return config;
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("vault_db_connection_info", &info_cmd, {"state", "db", "id"});
    table.bind_fn("vault_db_connection_save", &save_cmd, {"app", "state", "db", "item", "passwordAction", "password"});
    table.bind_fn("vault_db_set_password", &set_password_cmd, {"app", "state", "db", "id", "password"});
    // Binds db_connect_vault too, so a single call to this function registers all four commands.
    register_connect_command(table);
}

}  // namespace quorvy::db_vault
