#pragma once
// The one comparison key of drive names and paths, and the names of conflict
// copies. Pure functions.
#include <functional>
#include <string>
#include <string_view>

namespace quorvy::team_drive::path {

// NFC composition of the whole text, then its Unicode lower case (full
// mapping, final sigma); nothing else changes.
std::string fold(std::string_view text);

// The first free conflict-copy name of `name`: stem, " (conflict[ n], label,
// date)", extension. `taken` receives folded candidates only.
std::string unique_conflict_name(std::string_view name, std::string_view label, std::string_view date,
                                 const std::function<bool(const std::string& folded)>& taken);

}  // namespace quorvy::team_drive::path
