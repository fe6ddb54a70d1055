#include "vault_sync/commands.hpp"

#include <exception>

#include "command/command_table.hpp"
#include "framework/app_handle.hpp"
#include "framework/state.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/vault_parked.hpp"
#include "vault_sync/drain.hpp"
#include "vault_sync/scope.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
using Json = common::json::Json;
using Vault = command::State<framework::Shared<vault::VaultState>>;
using Db = command::State<sync::SyncDb>;

std::expected<Json, std::string> drain_cmd(Vault vault, Db db, std::optional<std::vector<std::string>> discard) {
    try {
        return vault_sync_drain(*vault.value, db.value, discard.value_or(std::vector<std::string>{}));
    } catch (const std::exception& e) {
        return Err("vault sync task failed: " + std::string(e.what()));
    }
}

}  // namespace

std::expected<Json, std::string> vault_sync_drain(vault::SharedVault& shared, sync::SyncDb& db,
                                                  const std::vector<std::string>& discard) {
    auto guard = lock_vault(shared);
    if (!guard) return Err(guard.error());
    const vault::VaultState& state = **guard;
    return db.with_conn([&](vault::Connection& conn) -> std::expected<Json, std::string> {
        std::int64_t discarded = 0;
        for (const auto& id : discard) {
            auto n = sync::vault_records::discard_parked(conn, id);
            if (!n) return Err(n.error() + ": " + id);
            discarded += *n;
        }
        auto report = drain_incoming(conn, state);
        if (!report) return Err(report.error());
        Json out = report->to_json();
        if (!discard.empty()) out["discarded"] = discarded;
        return out;
    });
}

std::expected<Json, std::string> parked_rows(sync::SyncDb& db) {
    return db.with_conn([](vault::Connection& conn) -> std::expected<Json, std::string> {
        auto groups = sync::vault_records::parked_groups(conn);
        if (!groups) return Err(groups.error());
        return sync::vault_records::parked_to_json(*groups);
    });
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("vault_sync_drain", &drain_cmd, {"state", "db", "discard"});
}

void start(framework::AppHandle& app) {
    app.manage(sync::neighbours::VaultDrainHook{[](framework::AppHandle& a) { drain_on_engine_cycle(a); }});
}

}  // namespace quorvy::vault_sync
