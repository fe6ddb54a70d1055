#pragma once
// The typed reads through which other subsystems get a stored credential:
// the decrypted item, SSH and FTP credentials, one secret text, and the
// header and environment values of an outside MCP server. They need the
// vault unlocked, change nothing and do not count as vault activity.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "sync/db/db.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault {

struct PersonalItem {
    std::string item_type;
    Json data;
};

struct SshCredentials {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
};

namespace read {
std::expected<PersonalItem, std::string> decrypt_personal_item(SharedVault& vault, sync::SyncDb& db,
                                                               std::string_view id);
std::expected<PersonalItem, std::string> decrypt_personal_item(framework::AppHandle& app, std::string_view id);
}  // namespace read

// Ports follow the FTP rule, so one item never points the terminal and the
// file browser at different ports.
std::expected<SshCredentials, std::string> ssh_credentials_for_item(SharedVault& vault, sync::SyncDb& db,
                                                                    std::string_view id);
std::expected<SshCredentials, std::string> ssh_credentials_for_item(framework::AppHandle& app, std::string_view id);
// The first text of password, value, secret, token, apiKey, content, notes.
std::expected<std::string, std::string> secret_for_item(SharedVault& vault, sync::SyncDb& db, std::string_view id);
std::expected<std::string, std::string> secret_for_item(framework::AppHandle& app, std::string_view id);

}  // namespace quorvy::vault

namespace quorvy::ftp_vault {

struct FtpCredentials {
    std::string protocol;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::optional<std::string> initial_path;
};

std::expected<FtpCredentials, std::string> credentials_from(std::string_view item_type,
                                                            const common::json::Json& data);
// A connection's port: a number or a numeric text, 1 to 65535; missing, null
// or a blank text give the fallback.
std::expected<std::uint16_t, std::string> connection_port(const common::json::Json& data, std::uint16_t fallback);

}  // namespace quorvy::ftp_vault

namespace quorvy::mcp_client {

// One header or environment entry of an outside server: {key, value?, vaultId?}.
struct Pair {
    std::string key;
    std::optional<std::string> value;
    std::optional<std::string> vault_id;
};
std::expected<Pair, std::string> pair_from_json(const common::json::Json& value);

using Resolved = std::vector<std::pair<std::string, common::SecretBytes>>;
// In list order; a blank key drops its pair. Each vault read takes the locks anew.
std::expected<Resolved, std::string> resolve_pairs(vault::SharedVault& vault, sync::SyncDb& db,
                                                   const std::vector<Pair>& pairs);
std::expected<Resolved, std::string> resolve_pairs(framework::AppHandle& app, const std::vector<Pair>& pairs);

}  // namespace quorvy::mcp_client
