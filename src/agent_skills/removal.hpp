#pragma once
// Removal and replacement of skill files that never follow a symbolic link.
#include "agent_skills/agent_skills.hpp"

namespace quorvy::agent_skills {

// A link or file is unlinked, a folder deleted with everything in it; links are never followed.
Result<void> remove_path(const Path& path);
// Replaces the file whole through a temporary file beside it.
Result<void> write_replacing(const Path& file, std::string_view bytes);

}  // namespace quorvy::agent_skills
