#pragma once
// The drive's rules for single names: which are never synchronised, which
// another desktop system cannot store and why, and how a free label becomes a
// safe piece of a file name. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::team_drive::names {

// The system whose naming rules invalid_on applies; values past Linux apply
// only the common rules.
enum class TargetOs : std::uint8_t { Windows = 0, Mac = 1, Linux = 2 };

inline constexpr std::string_view kEmptyOrDot = "empty_or_dot";
inline constexpr std::string_view kBadChar = "bad_char";
inline constexpr std::string_view kTrailingDotOrSpace = "trailing_dot_or_space";
inline constexpr std::string_view kReservedName = "reserved_name";
inline constexpr std::string_view kDefaultLabel = "Quorvy";

// True when the drive never synchronises an entry of this name (one component).
bool is_ignored(std::string_view name);
// True when any '/'-separated component of the path is ignored.
bool path_is_ignored(std::string_view path);
// None when the name can be stored on that system, else the problem code.
std::optional<std::string_view> invalid_on(TargetOs target, std::string_view name);
// A non-empty text fit to be part of a file or folder name.
std::string safe_label(std::string_view label);

// The Unicode full lower-case mapping of the whole text (root locale, final
// sigma); text that is not UTF-8 has its bad bytes replaced first.
std::string unicode_lower(std::string_view text);

}  // namespace quorvy::team_drive::names
