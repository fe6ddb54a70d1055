#pragma once
// Cleaning of the terminal allowlist: one connection id, and a whole list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/settings.hpp"

namespace quorvy::mcp::terminal_allowlist {

inline constexpr std::size_t MAX_ID_BYTES = 200;
inline constexpr std::size_t MAX_NAME_CHARS = 200;

// The trimmed id, or nothing for an empty, over-long, "team:", path-like or ".." id.
std::optional<std::string> sanitize_id(std::string_view raw);
// Entries with a usable id, first of each id only, names cut to 200 characters.
std::vector<AllowedConnection> usable(const TerminalSettings& settings);
// What the settings page's list stores: its usable entries, replacing the old list.
TerminalSettings set_from(const std::vector<AllowedConnection>& list);

}  // namespace quorvy::mcp::terminal_allowlist
