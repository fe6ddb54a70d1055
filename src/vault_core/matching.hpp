#pragma once
// Site matching: host names reduced to their registrable domain.

#include <optional>
#include <string>
#include <string_view>

namespace quorvy::vault_core::matching {

namespace rules {
// The embedded public suffix rules, punycode, one per line.
extern const std::string_view TEXT;
}  // namespace rules

std::optional<std::string> normalize(std::string_view host);
std::optional<std::string> site_key(std::string_view host);
// Providers whose several domains share one sign-in.
std::optional<int> group_of(std::string_view key);
bool same_site(std::string_view a, std::string_view b);

}  // namespace quorvy::vault_core::matching
