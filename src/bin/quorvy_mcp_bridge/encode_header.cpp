#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

#include <algorithm>

namespace quorvy_mcp_bridge {

std::string encode_header(std::string_view value) {
    const bool plain = std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
    const bool looks_encoded = value.size() >= 9 && value.starts_with("=?base64?") && value.ends_with("?=");
    if (plain && !looks_encoded) return std::string(value);
    return "=?base64?" + text::base64(value) + "?=";
}

} // namespace quorvy_mcp_bridge
