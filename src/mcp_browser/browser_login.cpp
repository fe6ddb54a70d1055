#include "mcp_browser/browser_login.hpp"

#include "browser/agent_gate.hpp"
#include "browser/tabs.hpp"
#include "browser/vault_fill.hpp"
#include "browser_url/whatwg_url.hpp"
#include "common/text.hpp"
#include "framework/webview.hpp"
#include "vault/lock.hpp"

namespace quorvy::mcp::browser_login {

namespace {

namespace bt = browser_tools;
namespace agent = browser::agent;
namespace vf = browser::vault_fill;

constexpr std::size_t kMaxLoginId = 100;

// The logins saved for the host; "vault_locked" or "vault_error" otherwise.
std::expected<std::vector<vf::PageLogin>, NativeError> saved_logins(framework::AppHandle& app, const std::string& host) {
    vault::SharedVault* shared = vault::vault_of(app);
    if (!shared) return std::unexpected(bt::fail("vault_error", "The Vault is not available."));
    auto list = vf::logins_for_host(app, *shared, host);
    if (!list) return std::unexpected(bt::fail("vault_error", list.error()));
    if (!*list)
        return std::unexpected(
            bt::fail("vault_locked", "The user's Vault is locked. Ask them to unlock it in Quorvy, then try again."));
    return std::move(**list);
}

}  // namespace

std::expected<Page, NativeError> page(framework::AppHandle& app, const Json& args) {
    auto open = bt::tab_and_view_for(app, args);
    if (!open) return std::unexpected(open.error());
    if (!*open) return std::unexpected(bt::fail("browser_not_open", "The Browser has no page open. Use browser_navigate first."));
    const auto url = browser::url::parse((*open)->view->url());
    if (!url || !url->host || url->host->empty())
        return std::unexpected(bt::fail("browser_not_open", "The Browser shows no website."));
    return Page{**open, common::ascii_lower(*url->host)};
}

Result options(framework::AppHandle& app, const Json& args) {
    auto found = page(app, args);
    if (!found) return std::unexpected(found.error());
    auto logins = saved_logins(app, found->host);
    if (!logins) return std::unexpected(logins.error());
    Json list = Json::array();
    for (const auto& login : *logins) list.push_back(Json{{"login_id", login.id}, {"name", login.name}});
    Json out = Json::object();
    out["tab_id"] = bt::tab_id_for(args);
    out["site"] = found->host;
    out["logins"] = std::move(list);
    return out;
}

Result fill(framework::AppHandle& app, const Json& args) {
    const auto login_id = bt::string_arg(args, "login_id");
    if (!login_id || login_id->empty() || login_id->size() > kMaxLoginId)
        return std::unexpected(bt::fail("invalid_arguments", "`login_id` from browser_login_options is required."));
    auto found = page(app, args);
    if (!found) return std::unexpected(found.error());
    auto logins = saved_logins(app, found->host);
    if (!logins) return std::unexpected(logins.error());
    const auto login = std::ranges::find(*logins, *login_id, &vf::PageLogin::id);
    if (login == logins->end())
        return std::unexpected(bt::fail("login_not_for_this_site",
                                        "That login is not saved for this website. Call browser_login_options."));

    switch (agent::ask_user_each_time_with(app, found->host, "fill", login->name, agent::EachTimeOptions{})) {
        case agent::AskOutcome::Refused:
            return std::unexpected(bt::fail(
                "login_use_refused", "The user did not allow filling this login. Do not try again unless they ask you to."));
        case agent::AskOutcome::Timeout:
            return std::unexpected(bt::fail("approval_timeout", "The user did not answer in time."));
        case agent::AskOutcome::Stopped:
            return std::unexpected(bt::fail("user_took_over", bt::kTookOver));
        case agent::AskOutcome::Allowed:
            break;
    }

    vault::SharedVault* shared = vault::vault_of(app);
    if (!shared) return std::unexpected(bt::fail("fill_failed", "The Vault is not available."));
    auto script = vf::fill_script_for(app, *shared, *login_id, found->host);
    if (!script) return std::unexpected(bt::fail("fill_failed", script.error()));
    auto filled = vf::run_fill(*found->tab.view, std::move(*script));
    if (!filled) return std::unexpected(bt::fail("fill_failed", filled.error()));

    Json out = Json::object();
    out["tab_id"] = bt::tab_id_for(args);
    out["login_id"] = *login_id;
    out["done"] = true;
    return out;
}

}  // namespace quorvy::mcp::browser_login
