#pragma once
// Header values may carry "quorvy-vault-ai-key:<provider>" in place of an AI
// provider's API key. Just before a request leaves, the key kept in the vault
// replaces it, and only when the request (and every redirect it follows) goes
// to that provider's own API host, or for a user-defined provider to the base
// URL stored with its key.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "http_client/client.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::ai_key_ref {

inline constexpr std::string_view kPrefix = "quorvy-vault-ai-key:";
inline constexpr std::string_view kUnknownProvider = "ai_key_unknown_provider";
inline constexpr std::string_view kWrongHost = "ai_key_wrong_host";
inline constexpr std::string_view kMissing = "ai_key_missing";

using Headers = std::map<std::string, std::string>;

// The API host of a known provider.
std::optional<std::string_view> provider_host(std::string_view provider);
// "custom" followed by 8 to 24 lowercase ASCII letters.
bool is_custom_provider(std::string_view provider);
// Exactly 127.0.0.1, ::1 or localhost (any case); false for other hosts and none.
bool is_loopback(std::string_view url);

std::expected<void, std::string> check_target(std::string_view url, std::string_view provider,
                                              const std::optional<std::string>& base_url);

struct Placeholder {
    std::string text;  // prefix and provider key
    std::string provider;
};
// Each distinct placeholder once, in the order found; header values only.
std::expected<std::vector<Placeholder>, std::string> placeholders(std::string_view url, const Headers& headers);
bool has_placeholder(const Headers& headers);

struct StoredKey {
    common::SecretBytes api_key;
    std::optional<std::string> base_url;
};
std::expected<StoredKey, std::string> stored_key(framework::AppHandle& app, std::string_view provider);

struct KeyTargets {
    std::vector<std::pair<std::string, std::optional<std::string>>> targets;  // provider, base URL
    bool empty() const { return targets.empty(); }
    // Fails a chain that reached ten URLs; hands a redirect to any place that
    // is not an allowed target back as the final answer.
    http_request::RedirectRule redirect_policy() const;
};

using Substitutions = std::vector<std::pair<std::string, common::SecretBytes>>;
void substitute(Headers& headers, const Substitutions& subs);

// Replaces the placeholders by their keys; on an error nothing is replaced.
std::expected<KeyTargets, std::string> resolve(framework::AppHandle& app, std::string_view url, Headers& headers);

// The URL without its user name and password (unchanged when it does not parse).
std::string without_credentials(std::string_view url);

bool carries_credential(const Headers& headers);
bool carries_api_key_header(const Headers& headers);

}  // namespace quorvy::ai_key_ref
