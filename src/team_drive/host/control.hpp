#pragma once
// The drive's control commands: the whole drive state, pausing, the bandwidth
// limit, opening drive folders in the file manager, revealing a drive file,
// waking a team's worker, answering a held pass and dismissing notices.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::team_drive::commands {

inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kRootMissing = "root_missing";
inline constexpr std::string_view kInvalidKind = "invalid_kind";
inline constexpr std::string_view kInvalidAnswer = "invalid_answer";
inline constexpr std::uint64_t kMaxBandwidthKib = 10000000;

// Saves the paused flag, then applies the settings on a thread of its own.
std::expected<void, std::string> set_paused(framework::AppHandle& app, bool paused);
// Shows a team's folder (its "Lost access" folder for the place "lost"), or
// without a team the drive folder, in the file manager.
std::expected<void, std::string> open_folder(framework::AppHandle& app, const std::optional<std::string>& team_id,
                                             const std::optional<std::string>& place);

void register_control_commands(command::CommandTable& table);

}  // namespace quorvy::team_drive::commands
