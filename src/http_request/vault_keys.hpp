#pragma once
// Where vault-held AI keys enter a request: header values that carry the
// placeholder ask for a key. The vault starts locked, and until its item store
// is wired in every such request is refused with its locked answer.
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"

namespace quorvy::http_request {

inline constexpr std::string_view kVaultPlaceholderPrefix = "quorvy-vault-ai-key:";

// Some header name is x-api-key (any ASCII case).
bool carries_api_key_header(const std::map<std::string, std::string>& headers);
bool has_vault_placeholder(const std::map<std::string, std::string>& headers);

// Replaces the placeholders by their keys; fails with the vault's message.
// Answers whether any key was substituted.
std::expected<bool, std::string> substitute_vault_keys(framework::AppHandle& app, const std::string& url,
                                                       std::map<std::string, std::string>& headers);

}  // namespace quorvy::http_request
