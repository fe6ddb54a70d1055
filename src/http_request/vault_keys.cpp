/*
 * Scans request headers for an API key name or a vault placeholder. Headers without a placeholder
 * pass with false, others are answered with vault_locked, and the map stays unchanged either way.
 */
#include "http_request/vault_keys.hpp"

#include "common/text.hpp"

namespace quorvy::http_request {

bool carries_api_key_header(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers) {
        if (common::ascii_iequals(name, "x-api-key")) return true;
    }
    return false;
}

// The prefix counts anywhere in a value, for example after a leading "Bearer ".
bool has_vault_placeholder(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers)
        if (value.find(kVaultPlaceholderPrefix) != std::string::npos) return true;
    return false;
}

std::expected<bool, std::string> substitute_vault_keys(framework::AppHandle&, const std::string&,
                                                       std::map<std::string, std::string>& headers) {
    if (!has_vault_placeholder(headers)) return false;
    return std::unexpected("vault_locked");
}

}  // namespace quorvy::http_request
