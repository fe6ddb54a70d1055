#pragma once
// Removal and replacement of skill files that never follow a symbolic link.
#include <mutex>

#include "agent_skills/agent_skills.hpp"

namespace quorvy::agent_skills {

// A link or file is unlinked, a folder deleted with everything in it; links are never followed.
Result<void> remove_path(const Path& path);
// Replaces the file whole through a temporary file beside it.
Result<void> write_replacing(const Path& file, std::string_view bytes);
// Held while a save makes a skill folder and fills it, and while the listing
// removes the empty folders saves cut short left: neither meets the other's half.
std::mutex& skill_folders_lock();

}  // namespace quorvy::agent_skills
