#include "mcp_terminal/terminal_conn.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "framework/state.hpp"
#include "ssh_term/ssh_term.hpp"
#include "sync/db/db.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"
#include "vault/sync_seam.hpp"

namespace quorvy::mcp::terminal_conn {
namespace {

using common::json::Json;

bool vault_unlocked(framework::AppHandle& app) {
    auto* shared = app.try_state<framework::Shared<vault::VaultState>>();
    if (!shared || !*shared) return false;
    auto held = (*shared)->lock("vault state");
    return held && (*held)->unlocked();
}

// Why the vault is locked: a key block of a newer build, or plainly locked.
ResolveError lock_reason(framework::AppHandle& app) {
    auto* db = app.try_state<sync::SyncDb>();
    if (!db) return ResolveError::VaultLocked;
    auto newer = db->with_conn([](sync::Connection& conn) -> std::expected<bool, std::string> {
        const std::string scope = vault::scope_of(conn);
        auto meta = vault::get_vault_meta(conn, scope);
        if (!meta) return std::unexpected(meta.error());
        return vault::needs_newer_build_local(*meta ? &**meta : nullptr);
    });
    return newer && *newer ? ResolveError::VaultUpdateRequired : ResolveError::VaultLocked;
}

std::optional<vault::VaultItemRow> item_row(framework::AppHandle& app, std::string_view conn_id) {
    auto* db = app.try_state<sync::SyncDb>();
    if (!db) return std::nullopt;
    auto row = db->with_conn([&](sync::Connection& conn) -> std::expected<std::optional<vault::VaultItemRow>, std::string> {
        return vault::get_item_row(conn, vault::scope_of(conn), conn_id);
    });
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
}

}  // namespace

std::expected<Target, ResolveError> resolve_target(framework::AppHandle& app, std::string_view conn_id) {
    const bool unlocked = vault_unlocked(app);
    const ResolveError reason = unlocked ? ResolveError::Unavailable : lock_reason(app);
    if (conn_id.size() >= 5 && conn_id.starts_with("team:")) return std::unexpected(ResolveError::Unavailable);
    if (!unlocked) return std::unexpected(reason);

    auto row = item_row(app, conn_id);
    if (!row || row->deleted || row->item_type != "sftp") return std::unexpected(ResolveError::Unavailable);
    auto parsed = common::parse_json(row->idx);
    const Json idx = parsed && parsed->is_object() ? *parsed : Json::object();
    if (auto p = idx.find("protocol"); p != idx.end() && p->is_string() && p->get<std::string>() != "sftp")
        return std::unexpected(ResolveError::Unavailable);
    auto text = [&](const char* key) {
        auto it = idx.find(key);
        return it != idx.end() && it->is_string() ? std::string(common::trim_unicode_space(it->get<std::string>()))
                                                  : std::string();
    };
    Target target{row->name, text("host"), text("username"), 22};
    if (target.host.empty()) return std::unexpected(ResolveError::Unavailable);
    // A port of 0 or past 65535 is no port: the default one is used instead.
    if (auto p = idx.find("port"); p != idx.end() && p->is_number_unsigned()) {
        const auto port = p->get<std::uint64_t>();
        if (port >= 1 && port <= 65535) target.port = static_cast<std::uint16_t>(port);
    }
    return target;
}

namespace {
ExecOutput from_exec(ssh_term::SshExecOut out) {
    const bool cut = out.out.find(TRUNCATED_NOTICE) != std::string::npos ||
                     out.err.find(TRUNCATED_NOTICE) != std::string::npos;
    return {std::move(out.out), std::move(out.err), out.exit_code, cut};
}
}  // namespace

std::expected<ExecOutput, std::string> SshRunner::run(const std::string& conn_id, const std::string& command,
                                                      std::chrono::seconds timeout, bool visible) {
    auto out = visible ? ssh_term::run_in_ai_tab(*app_, conn_id, command, timeout)
                       : ssh_term::exec_for_mcp(*app_, conn_id, command, timeout);
    if (!out) return std::unexpected(out.error());
    return from_exec(std::move(*out));
}

std::expected<ExecOutput, std::string> SshRunner::put_file(const std::string& conn_id, const std::string& path,
                                                           const std::string& content,
                                                           std::optional<std::uint32_t> mode) {
    auto put = ssh_term::put_file_for_mcp(*app_, conn_id, path, content, mode);
    if (!put) return std::unexpected(put.error());
    return ExecOutput{"wrote " + std::to_string(put->bytes) + " bytes to " + put->path + "\nsha256 " + put->sha256,
                      "", 0, false};
}

}  // namespace quorvy::mcp::terminal_conn
