#pragma once
// Small named secrets kept in the vault for extensions and for the back end:
// one "custom" item per secret, kept on this device, named by a hash of its
// owner, extension id and key. Entries that earlier builds left in the
// desktop keychain move into the vault the first time they are missed.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "legacy_keychain/legacy_keychain.hpp"
#include "sync/db/db.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::secure_storage {

// Extension ids under this prefix belong to the back end; the page may not use them.
inline constexpr std::string_view kBackendPrefix = "quorvy.int.";
inline constexpr std::string_view kMcpExtension = "quorvy.int.mcp";
inline constexpr std::string_view kLegacyService = "quorvy-ext";
inline constexpr std::string_view kNotFromPage = "this secret is not readable from the page";
inline constexpr std::string_view kFull = "secure_storage_full";
inline constexpr std::int64_t kMaxPerGroup = 256;

// The first n bytes of SHA-256 over the tag, a NUL, and each part and a NUL, in hex.
std::string hash_hex(std::string_view tag, std::initializer_list<std::string_view> parts, std::size_t n);

struct SecretId {
    std::string owner;
    std::string extension_id;
    std::string key;
    sync::DbTarget target = sync::DbTarget::local();

    std::string group_prefix() const;
    std::string item_name() const;
    // owner:extensionId:key
    std::string legacy_account() const;
};

SecretId secret_id(sync::SyncDb* db, std::string_view extension_id, std::string_view key);
SecretId secret_id(framework::AppHandle& app, std::string_view extension_id, std::string_view key);

std::expected<std::optional<std::string>, std::string> get(vault::SharedVault& vault, sync::SyncDb& db,
                                                           legacy_keychain::LegacyKeychain& keychain,
                                                           const SecretId& id);
std::expected<void, std::string> set(vault::SharedVault& vault, sync::SyncDb& db, const SecretId& id,
                                     std::string_view value);
std::expected<void, std::string> remove(vault::SharedVault& vault, sync::SyncDb& db,
                                        legacy_keychain::LegacyKeychain& keychain, const SecretId& id);

std::expected<std::optional<std::string>, std::string> backend_get(framework::AppHandle& app,
                                                                   std::string_view extension_id, std::string_view key);
std::expected<void, std::string> backend_set(framework::AppHandle& app, std::string_view extension_id,
                                             std::string_view key, std::string_view value);
std::expected<void, std::string> backend_delete(framework::AppHandle& app, std::string_view extension_id,
                                                std::string_view key);
// Names the open account database: "<owner>|Local" or "<owner>|User(\"<id>\")".
std::string backend_owner(framework::AppHandle& app);

// secure_storage_get, secure_storage_set, secure_storage_delete.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::secure_storage
