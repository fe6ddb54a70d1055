#pragma once
// The four built-in Google connectors: their OAuth client, scopes and hosts.
// The client, secret and hosts are settings, empty unless configured.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvy::mcp_client::presets {

struct Preset {
    std::string id;  // "gmail", "gdrive", "gcalendar", "gdocs"
    std::string client_id;
    std::string client_secret;
    std::string scope;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string required_scope;
    std::string server_address;
    std::string account;
    std::string revocation;
    bool resource = false;
};

// The values the presets are made of. Read from the environment at first use
// (QUORVY_GOOGLE_CLIENT_ID, QUORVY_GOOGLE_CLIENT_SECRET, QUORVY_GOOGLE_OAUTH_HOST,
// QUORVY_GOOGLE_API_HOST, QUORVY_GOOGLE_GMAIL_HOST, QUORVY_GOOGLE_DRIVE_HOST,
// QUORVY_GOOGLE_CALENDAR_HOST, QUORVY_GOOGLE_DOCS_HOST).
struct Settings {
    std::string client_id, client_secret;
    std::string oauth_host, api_host;
    std::string gmail_host, drive_host, calendar_host, docs_host;
};
Settings settings_from_environment();
void configure(Settings settings);

// The preset of exactly "gmail", "gdrive", "gcalendar" or "gdocs"; copies.
std::optional<Preset> preset(std::string_view connector_id);
std::vector<Preset> all();
std::string scope_for(const Preset& p, const std::vector<std::string>& also);
bool granted(const std::optional<std::string>& granted_scope, std::string_view needed);

}  // namespace quorvy::mcp_client::presets
