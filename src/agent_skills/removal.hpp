#pragma once
// Removal and replacement of skill files that never follow a symbolic link.
#include <mutex>
#include <utility>

#include "agent_skills/agent_skills.hpp"

namespace quorvy::agent_skills {

// A link or file is unlinked, a folder deleted with everything in it; links are never followed.
Result<void> remove_path(const Path& path);
// A skill folder removed whole: renamed aside to "<name>.installing-<pid>"
// in one step, then deleted; a kill midway leaves the whole skill or, aside,
// what the next listing clears.
Result<void> remove_skill_folder(const Path& folder);
// Whether name is a copy being made or a removal under way, and so cleared
// by a listing once nobody holds it: "<skill name>.installing-<digits>".
bool is_aside_name(std::string_view name);

// An open folder held (common::hold) while a save, an install or a removal
// works in it, so that no listing of any process clears it meanwhile.
class HeldFolder {
public:
    HeldFolder() = default;
    explicit HeldFolder(int fd) : fd_(fd) {}
    HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
// Makes folder (and the folders above it) unless it is there, and holds it.
Result<HeldFolder> make_held_folder(const Path& folder);
// Replaces the file whole through a temporary file beside it.
Result<void> write_replacing(const Path& file, std::string_view bytes);
// Held while a save makes a skill folder and fills it, and while the listing
// removes the empty folders saves cut short left: neither meets the other's half.
std::mutex& skill_folders_lock();

}  // namespace quorvy::agent_skills
