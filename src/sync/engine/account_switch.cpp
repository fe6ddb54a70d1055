#include "sync/engine/account_switch.hpp"

#include <mutex>

#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/debug_form.hpp"
#include "sync/engine/engine_tasks.hpp"
#include "sync/engine/neighbours.hpp"
#include "tunnel_client/tunnel_client.hpp"

namespace quorvy::sync::engine {

namespace {

auto log() { return common::logger("quorvy::sync"); }

void emit_switched(framework::AppHandle& app, const DbTarget& target) {
    Json payload = Json::object();
    payload["accountId"] = target.account_id();
    try {
        app.emit("sync:db-switched", payload);
    } catch (...) {
    }
}

std::optional<std::string> open_owner(SyncDb& db) {
    auto owner = db.current_owner();
    if (!owner || !*owner || !(*owner)->is_user()) return std::nullopt;
    return (*owner)->user_id();
}

}  // namespace

std::expected<void, std::string> sync_switch_db(framework::AppHandle& app, const DbTarget& target) {
    SyncDb& db = engine_db(app);
    auto current = db.current_owner();
    if (!current) return std::unexpected(current.error());
    if (*current && **current == target) return {};

    if (auto locked = neighbours::vault_lock(app); !locked)
        log()->warn("sync: vault_lock before switch failed (continuing): {}", locked.error());
    evict_and_join_all_tasks(engine_state(app));

    auto root = app_local_data_dir(app);
    if (!root) return std::unexpected("app data dir unavailable: " + root.error());
    const fs::path path = path_for_target(*root, target);
    if (auto switched = db.switch_to(target, path); !switched) return std::unexpected(switched.error());

    const std::optional<std::string> user =
        target.is_user() ? std::optional<std::string>(target.user_id()) : std::nullopt;
    if (auto written = write_device_json(*root, user); !written)
        log()->warn("sync: write device.json failed (continuing \u2014 it is a hint, not a source of truth): {}",
                    written.error());
    emit_switched(app, target);
    return {};
}

std::expected<void, std::string> sync_set_auth(framework::AppHandle& app, EngineState& state,
                                               const std::optional<std::string>& token,
                                               const std::optional<std::string>& base_url,
                                               const std::optional<std::string>& client_id,
                                               const std::optional<std::string>& user_id) {
    const bool signed_in = token && !token->empty();
    std::unique_lock switching(state.switch_lock);

    const auto previous = state.auth();
    const std::optional<std::string> previous_user = previous ? previous->user_id : std::nullopt;
    const std::optional<std::string> owner =
        owner_after_auth_push(signed_in, user_id, previous_user, open_owner(engine_db(app)));

    // The user id names a folder under the data folder: only a plain name
    // that cannot be taken for the signed-out store's.
    std::optional<DbTarget> target = DbTarget::local();
    if (owner) {
        target = *owner == kLocalAccountId ? std::nullopt : DbTarget::user_checked(*owner);
        if (!target) return std::unexpected("refusing an account id that is not a plain folder name: " + debug_form(*owner));
    }
    if (auto switched = sync_switch_db(app, *target); !switched) return switched;

    std::optional<AuthCfg> settings;
    if (signed_in && base_url && client_id)
        settings = AuthCfg{common::SecretBytes(std::string_view(*token)), *base_url, *client_id, owner};
    if (!state.set_auth(std::move(settings))) return std::unexpected(std::string("auth lock poisoned"));

    if (!signed_in) tunnel_client::close_all();

    if (auto tasks = state.tasks.lock("tasks"))
        for (auto& [scope, handle] : **tasks) handle.wake.send();
    return {};
}

}  // namespace quorvy::sync::engine
