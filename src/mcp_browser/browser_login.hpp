#pragma once
// The vault login tools of the agent browser: which vault logins are saved for
// the caller's page (ids and names only), and filling one into its sign-in
// form after the user agrees. Usernames and passwords never reach an answer.
#include <expected>
#include <string>

#include "mcp_browser/browser_tools_page.hpp"

namespace quorvy::mcp::browser_login {

using browser_tools::Json;
using browser_tools::NativeError;
using browser_tools::Result;

// The caller's tab and the host of its page, lower case.
struct Page {
    browser_tools::TabView tab;
    std::string host;
};
std::expected<Page, NativeError> page(framework::AppHandle& app, const Json& args);

// browser_login_options: {"tab_id", "site", "logins": [{"login_id", "name"}]}.
Result options(framework::AppHandle& app, const Json& args);
// browser_fill_login: {"tab_id", "login_id", "done": true}.
Result fill(framework::AppHandle& app, const Json& args);

}  // namespace quorvy::mcp::browser_login
