#pragma once
// Dropped files staged for upload: a stage announced with its size receives
// Base64 chunks appended to a private file in the temporary folder, which the
// upload command takes once every byte arrived. Files left for more than a
// day are reaped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::team_files::commands_stage {

inline constexpr std::string_view kStagePrefix = "quorvy-team-drop-";
inline constexpr std::uint64_t kMaxChunk = 4'194'304;
inline constexpr std::chrono::seconds kStaleAfter{86'400};

std::expected<std::filesystem::path, std::string> path_for(framework::AppHandle& app, std::string_view stage_id);

// Deletes staging files in the folder last modified more than a day before now.
void reap_stale(const std::filesystem::path& temp_dir, std::chrono::system_clock::time_point now);

std::expected<void, std::string> stage_begin(framework::AppHandle* app, std::string stage_id, std::uint64_t size);
std::expected<void, std::string> stage_chunk(std::string stage_id, std::string data_base64);
void stage_discard(framework::AppHandle* app, std::string stage_id);

// The complete staged file, flushed and closed; the stage stays registered.
std::expected<std::filesystem::path, std::string> take_staged(framework::AppHandle& app, std::string_view stage_id);
// Forgets the stage and deletes its file; failures are ignored.
void remove_staged(framework::AppHandle& app, std::string_view stage_id);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::team_files::commands_stage
