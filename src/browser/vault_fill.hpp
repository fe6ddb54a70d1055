#pragma once
// Vault logins for the page in the user's active tab, and filling one of them
// into the page's sign-in form. A password leaves the vault only inside the
// fill script, toward a page of the login's own site.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.hpp"
#include "common/json.hpp"
#include "vault/state.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::browser::vault_fill {

using Json = common::json::Json;

inline constexpr std::string_view kOpenAPage = "Open a web page first.";
inline constexpr std::string_view kNotInVault = "That login is not in the vault.";
inline constexpr std::string_view kNoWebsite = "This login has no website saved.";
inline constexpr std::string_view kOtherSite = "This login belongs to another website.";
inline constexpr std::string_view kNoAnswerLoading = "The page did not answer (still loading?). Try again.";
inline constexpr std::string_view kNoAnswer = "The page did not answer. Try again.";
inline constexpr std::string_view kNoField = "No sign-in field found on this page.";

struct PageLogin {
  std::string id;
  std::string name;
  std::optional<std::string> username;
  Json to_json() const;
};

struct Filled {
  bool user = false;
  bool pw = false;
};

// The active user tab's http(s) host, lower case; none for any other page.
std::optional<std::string> page_host(framework::AppHandle& app);
// None while the vault is locked.
std::expected<std::optional<std::vector<PageLogin>>, std::string> logins_for_host(framework::AppHandle& app,
                                                                                  vault::SharedVault& state,
                                                                                  std::string_view host);
std::expected<std::string, std::string> fill_script_for(framework::AppHandle& app, vault::SharedVault& state,
                                                        std::string_view item_id, std::string_view host);
std::string fill_script(std::string_view host, const std::optional<std::string>& user,
                        const std::optional<std::string>& password);
// Waits at most `wait` for the page's answer.
std::expected<Filled, std::string> run_fill(framework::Webview& view, std::string script,
                                            std::chrono::milliseconds wait = std::chrono::seconds(10));
std::optional<Filled> parse_filled(std::string_view text);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::browser::vault_fill
