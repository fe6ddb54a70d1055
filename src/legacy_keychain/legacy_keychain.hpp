#pragma once
// Entries that earlier builds kept in the desktop keychain, found by their
// service and account texts. Secure storage moves them into the vault.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::legacy_keychain {

class LegacyKeychain {
public:
    virtual ~LegacyKeychain() = default;
    // The entry's secret, or nothing when there is no entry.
    virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                        std::string_view account) = 0;
    // Succeeds also when there is no entry.
    virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service over the session bus: the item whose attributes
// "service" and "username" equal the two texts, in any collection.
class OsKeychain final : public LegacyKeychain {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                std::string_view account) override;
    std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;
    // Stores an entry in the session collection (tests and tooling).
    std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                           std::string_view secret);
};

// For the back end's own secrets: never holds an entry.
class NoKeychain final : public LegacyKeychain {
public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view, std::string_view) override {
        return std::nullopt;
    }
    std::expected<void, std::string> remove(std::string_view, std::string_view) override { return {}; }
};

}  // namespace quorvy::legacy_keychain
