#include "sync/db/commands.hpp"

#include "common/log.hpp"
#include "common/secret.hpp"
#include "command/command_table.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/open.hpp"
#include "sync/db/signout.hpp"

namespace quorvy::sync {

namespace {

auto log() { return common::logger("quorvy::sync"); }

// A passphrase or phrase argument, wiped when dropped.
struct SecretArg {
    common::SecretBytes bytes;
};

std::expected<Connection, std::string> open_with_key(const fs::path& path, const common::SecretBytes& key) {
    const common::SecretBytes text = crypto::key_pragma(key);
    return open_sync_db(path, text.view());
}

}  // namespace

}  // namespace quorvy::sync

template <>
struct quorvy::common::FromJson<quorvy::sync::SecretArg> {
    static constexpr std::string_view expecting = "a string";
    static Result<quorvy::sync::SecretArg> read(const nlohmann::ordered_json& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, expecting));
        return quorvy::sync::SecretArg{SecretBytes(v.get_ref<const std::string&>())};
    }
};

namespace quorvy::sync {

std::expected<std::vector<std::string>, std::string> sync_encryption_enable(SyncDb& db, std::string_view passphrase) {
    auto guard = db.db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    SyncDb::Held& held = **guard;
    if (!held || !held->conn) return std::unexpected(std::string(kUnavailable));
    if (crypto::encryption_enabled(held->path)) return std::unexpected(std::string("encryption is already enabled"));
    held->conn.close();

    const auto params = crypto::calibrate_kdf_params();
    log()->info("sync: encryption enable \u2014 argon2id m={}KiB t={} p={}", params.m_cost_kib, params.t_cost,
                params.p_cost);
    auto enabled = crypto::enable_at(held->path, passphrase, params);
    if (!enabled) {
        auto reopened = open_sync_db(held->path);
        if (!reopened) return std::unexpected(reopened.error());
        held->conn = std::move(*reopened);
        return std::unexpected(enabled.error());
    }
    auto reopened = open_with_key(held->path, enabled->key);
    if (!reopened) return std::unexpected(reopened.error());
    held->conn = std::move(*reopened);
    held->key_text = crypto::key_pragma(enabled->key);
    return std::move(enabled->words);
}

std::expected<void, std::string> sync_encryption_disable(SyncDb& db, std::string_view passphrase) {
    auto guard = db.db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    SyncDb::Held& held = **guard;
    if (!held) return std::unexpected(std::string(kUnavailable));
    if (!crypto::encryption_enabled(held->path)) return std::unexpected(std::string("encryption is not enabled"));
    auto key = crypto::unlock_key(held->path, passphrase);
    if (!key) return std::unexpected(key.error());
    held->conn.close();

    if (auto rewritten = crypto::export_rewrite(held->path, &*key, nullptr, "encryption-disable"); !rewritten) {
        auto reopened = open_with_key(held->path, *key);
        if (!reopened) return std::unexpected(reopened.error());
        held->conn = std::move(*reopened);
        return std::unexpected(rewritten.error());
    }
    crypto::remove_sidecar(held->path);
    held->key_text = common::SecretBytes();
    auto reopened = open_sync_db(held->path);
    if (!reopened) return std::unexpected(reopened.error());
    held->conn = std::move(*reopened);
    return {};
}

std::expected<nlohmann::ordered_json, std::string> sync_encryption_status(SyncDb& db) {
    auto guard = db.db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    const SyncDb::Held& held = **guard;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const bool enabled = held && crypto::encryption_enabled(held->path);
    out["enabled"] = enabled;
    out["locked"] = enabled && !held->conn;
    return out;
}

std::expected<void, std::string> sync_lock(SyncDb& db) {
    auto guard = db.db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    SyncDb::Held& held = **guard;
    if (!held) return std::unexpected(std::string(kUnavailable));
    if (!crypto::encryption_enabled(held->path)) return std::unexpected(std::string("encryption is not enabled"));
    held->conn.close();
    held->key_text = common::SecretBytes();
    return {};
}

std::expected<void, std::string> sync_unlock(SyncDb& db, std::string_view secret) {
    auto guard = db.db.lock("sync db");
    if (!guard) return std::unexpected(std::string(kLockPoisoned));
    SyncDb::Held& held = **guard;
    if (!held) return std::unexpected(std::string(kUnavailable));
    if (!crypto::encryption_enabled(held->path)) return std::unexpected(std::string("encryption is not enabled"));
    if (held->conn) return {};
    auto key = crypto::unlock_key(held->path, secret);
    if (!key) return std::unexpected(key.error());
    auto opened = open_with_key(held->path, *key);
    if (!opened) return std::unexpected(opened.error());
    held->conn = std::move(*opened);
    held->key_text = crypto::key_pragma(*key);
    return {};
}

std::expected<nlohmann::ordered_json, std::string> account_local_only_summary(SyncDb& db, std::string_view user_id) {
    if (user_id.empty()) return std::unexpected(std::string("account_local_only_summary requires an account id"));
    auto owner_and_path = db.current_owner_and_path();
    if (!owner_and_path) return std::unexpected(owner_and_path.error());
    const DbTarget expected = DbTarget::user(std::string(user_id));
    if (!(owner_and_path->first == expected))
        return std::unexpected(std::string("the open database belongs to another account"));
    if (crypto::encryption_enabled(owner_and_path->second)) {
        signout::LocalOnlySummary whole;
        whole.database_kept_whole = true;
        return signout::to_json(whole);
    }
    return db.with_conn_if_owner(expected, [](Connection& conn) -> std::expected<nlohmann::ordered_json, std::string> {
        auto summary = signout::local_only_summary(conn);
        if (!summary) return std::unexpected(summary.error());
        return signout::to_json(*summary);
    });
}

namespace {

std::expected<std::vector<std::string>, std::string> enable_cmd(SecretArg passphrase, command::State<SyncDb> db) {
    return sync_encryption_enable(db.value, passphrase.bytes.view());
}
std::expected<void, std::string> disable_cmd(SecretArg passphrase, command::State<SyncDb> db) {
    return sync_encryption_disable(db.value, passphrase.bytes.view());
}
std::expected<nlohmann::ordered_json, std::string> status_cmd(command::State<SyncDb> db) { return sync_encryption_status(db.value); }
std::expected<void, std::string> lock_cmd(command::State<SyncDb> db) { return sync_lock(db.value); }
std::expected<void, std::string> unlock_cmd(SecretArg secret, command::State<SyncDb> db) {
    return sync_unlock(db.value, secret.bytes.view());
}
std::expected<nlohmann::ordered_json, std::string> summary_cmd(std::string user_id, command::State<SyncDb> db) {
    return account_local_only_summary(db.value, user_id);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind_fn("sync_encryption_enable", &enable_cmd, {"passphrase", "state"});
    table.bind_fn("sync_encryption_disable", &disable_cmd, {"passphrase", "state"});
    table.bind_fn("sync_encryption_status", &status_cmd, {"state"});
    table.bind_fn("sync_lock", &lock_cmd, {"state"});
    table.bind_fn("sync_unlock", &unlock_cmd, {"secret", "state"});
    table.bind_fn("account_local_only_summary", &summary_cmd, {"userId", "state"});
}

}  // namespace quorvy::sync
