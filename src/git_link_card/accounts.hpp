#pragma once
// The forge accounts the user has connected for the open account, read anew
// for every card from app-settings/accounts.json, and their tokens from the
// vault's secure storage.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "git_link_card/request.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::git_link_card {

using Json = common::json::Json;

inline constexpr std::string_view kBuiltinGithubId = "builtin:github";
inline constexpr std::string_view kTokenNamespace = "quorvy.git";

struct ConnectedHost {
    std::string id;
    std::string server;  // without trailing "/"
    Provider provider = Provider::Github;
};

class Accounts {
public:
    std::vector<ConnectedHost> hosts;
    std::string owner;
    Json settings = Json::object();

    // The account's token, or nothing (also when the vault cannot be read).
    std::optional<common::SecretBytes> token(framework::AppHandle& app, std::string_view id) const;

    // The built-in connection's token as load found it.
    std::optional<common::SecretBytes> builtin_token;
};

namespace accounts {

// app-settings/accounts.json under the local data folder.
std::optional<std::filesystem::path> settings_file(framework::AppHandle& app);

// Never fails: any problem gives fewer or no entries.
Accounts load(framework::AppHandle& app);

// The plaintext token of the built-in connection in the settings, when its
// `space` is the owner.
std::optional<std::string> builtin_github_token(const Json& settings, std::string_view owner);

// An http:// server is only accepted on this machine.
bool server_allowed(std::string_view server);

}  // namespace accounts

}  // namespace quorvy::git_link_card
