#pragma once
// A connection id "team:<team id>:<item id>" names an item of a team's vault,
// kept on the account's server. Every use fetches it anew with the signed-in
// session; nothing is cached.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "vault/secret_reads.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_vault {

using common::json::Json;

inline constexpr std::string_view kMalformedId = "team vault: malformed item id";
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct TeamItemRef {
    std::string team_id;
    std::string item_id;
};

// Nothing when the id is not a well-formed team connection id.
std::optional<TeamItemRef> parse_team_item_key(std::string_view id);
std::string item_url(std::string_view base_url, std::string_view team_id, std::string_view item_id);
std::string http_error_message(std::uint16_t status, std::string_view body);

std::expected<Json, std::string> fetch_item(framework::AppHandle& app, const TeamItemRef& ref);
// The item's `data` (null when it has none) as an object: given as one, or as
// the JSON text of one, parsed within the common depth limit.
std::expected<Json, std::string> decode_item_data(const Json* data);
std::expected<vault::SshCredentials, std::string> ssh_credentials_from_item(const Json& item);
// Nothing when the id is not a team connection.
std::expected<std::optional<vault::SshCredentials>, std::string> ssh_credentials_for_conn(framework::AppHandle& app,
                                                                                         std::string_view id);

namespace test_hooks {
// Tests only: lets the account server be plain http on a loopback address.
void allow_loopback_http(bool allow);
}  // namespace test_hooks

}  // namespace quorvy::team_vault
