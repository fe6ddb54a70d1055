#include <memory>

#include "command/command_table.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "mcp_terminal/mcp_terminal.hpp"
#include "mcp_terminal/terminal_allowlist.hpp"
#include "mcp_terminal/terminal_approval.hpp"
#include "mcp_terminal/terminal_audit.hpp"
#include "mcp_terminal/terminal_tools.hpp"

namespace quorvy::common {

template <>
struct FromJson<mcp::terminal_allowlist::AllowedConnection> {
    static constexpr std::string_view expecting = "struct AllowedConnection";
    static Result<mcp::terminal_allowlist::AllowedConnection> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        mcp::terminal_allowlist::AllowedConnection c;
        std::optional<std::string> name;
        if (auto ok = read_fields(v, field_into("id", c.id), field_into("name", name),
                                  field_into("grantedAt", c.granted_at));
            !ok)
            return std::unexpected(ok.error());
        c.name = name.value_or("");
        return c;
    }
};

}  // namespace quorvy::common

namespace quorvy::mcp::terminal_commands {
namespace {

using command::Answer;
using command::Call;
using Json = common::json::Json;
using terminal_approval::Approvals;

auto log() { return common::logger("quorvy::mcp_terminal"); }

Json connections_json(const std::vector<terminal_allowlist::AllowedConnection>& list) {
    Json out = Json::array();
    for (const auto& c : list) {
        Json j = Json::object();
        j["id"] = c.id;
        j["name"] = c.name;
        j["grantedAt"] = c.granted_at ? Json(*c.granted_at) : Json(nullptr);
        out.push_back(std::move(j));
    }
    return out;
}

// The running server's book, or null while it is stopped.
std::expected<std::shared_ptr<Approvals>, std::string> book_of(framework::AppHandle& app) {
    auto state = state_of(app);
    if (!state) return std::shared_ptr<Approvals>();
    auto locked = lock(*state);
    if (!locked) return std::unexpected(locked.error());
    return (*locked)->approvals;
}

std::expected<void, std::string> from_app_view(Call& call) {
    if (!call.request().from_window_webview) return std::unexpected(std::string(NOT_APP_VIEW));
    return {};
}

Answer allowlist_get(Call& call) {
    if (auto ok = from_app_view(call); !ok) return std::unexpected(ok.error());
    return connections_json(terminal_allowlist::usable(settings::load(call.app()).terminal));
}

Answer allowlist_set(Call& call) {
    auto list = call.arg<std::vector<terminal_allowlist::AllowedConnection>>("connections");
    if (!list) return std::unexpected(list.error());
    if (auto ok = from_app_view(call); !ok) return std::unexpected(ok.error());
    auto saved = settings::update(call.app(), [&](settings::McpSettings& s) { s.terminal = terminal_allowlist::set_from(*list); });
    if (!saved) return std::unexpected(saved.error());
    return connections_json(terminal_allowlist::usable(saved->terminal));
}

Answer session_grant(Call& call) {
    if (auto ok = from_app_view(call); !ok) return std::unexpected(ok.error());
    auto book = book_of(call.app());
    if (!book) return std::unexpected(book.error());
    if (!*book) return Json::array();
    return (*book)->session_grant_statuses(terminal_approval::Clock::now());
}

Answer revoke_session_grant(Call& call) {
    auto conn_id = call.arg<std::optional<std::string>>("connId");
    if (!conn_id) return std::unexpected(conn_id.error());
    if (auto ok = from_app_view(call); !ok) return std::unexpected(ok.error());
    auto book = book_of(call.app());
    if (!book) return std::unexpected(book.error());
    if (*book) {
        if (*conn_id) (*book)->revoke_session_grant_for(**conn_id);
        else (*book)->revoke_session_grant();
    }
    return Json(nullptr);
}

Answer audit(Call& call) {
    auto limit = call.arg<std::optional<std::uint64_t>>("limit");
    if (!limit) return std::unexpected(limit.error());
    const std::uint64_t n = limit->value_or(terminal_audit::DEFAULT_LIMIT);
    return terminal_audit::read(call.app(), static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 20))).to_json();
}

Answer respond(Call& call) {
    auto id = call.arg<std::string>("approvalId");
    if (!id) return std::unexpected(id.error());
    auto approve = call.arg<bool>("approve");
    if (!approve) return std::unexpected(approve.error());
    auto visible_arg = call.arg<std::optional<bool>>("visible");
    if (!visible_arg) return std::unexpected(visible_arg.error());
    auto grant_arg = call.arg<std::optional<bool>>("grantSession");
    if (!grant_arg) return std::unexpected(grant_arg.error());
    if (auto ok = from_app_view(call); !ok) return std::unexpected(ok.error());
    const bool visible = visible_arg->value_or(false);
    const bool grant = grant_arg->value_or(false);
    if (*approve && settings::load(call.app()).terminal_visible_tab != visible) {
        auto saved = settings::update(call.app(), [&](settings::McpSettings& s) { s.terminal_visible_tab = visible; });
        if (!saved) log()->warn("[mcp] could not remember the terminal visibility choice: {}", saved.error());
    }
    auto book = book_of(call.app());
    if (!book) return std::unexpected(book.error());
    if (*book) (void)(*book)->respond(*id, *approve, visible, grant);
    return Json(nullptr);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind("mcp_terminal_allowlist_get", allowlist_get);
    table.bind("mcp_terminal_allowlist_set", allowlist_set);
    table.bind("mcp_terminal_session_grant", session_grant);
    table.bind("mcp_terminal_revoke_session_grant", revoke_session_grant);
    table.bind("mcp_terminal_audit", audit);
    table.bind("mcp_terminal_respond", respond);
}

void install_server_hooks() {
    TerminalHooks hooks;
    hooks.start = [](framework::AppHandle& app, std::uint16_t port) {
        auto book = Approvals::create(std::make_shared<terminal_prompt::AppApprovalUi>(app),
                                      std::make_shared<terminal_audit::AppAudit>(app),
                                      std::make_shared<terminal_conn::SshRunner>(app), port);
        book->start_sweeper();
        auto host = std::make_shared<terminal_tools::TerminalTools>(
            std::make_shared<terminal_tools::AppTerminalEnv>(app), book);
        return TerminalParts{book, host};
    };
    hooks.stop = [](const std::shared_ptr<Approvals>& book) { book->shut_down(); };
    set_terminal_hooks(std::move(hooks));
}

}  // namespace quorvy::mcp::terminal_commands
