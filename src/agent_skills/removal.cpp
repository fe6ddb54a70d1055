// Link-safe removal through the worktree deletion, and whole-file replacement.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "agent_code/worktree/worktree.hpp"
#include "agent_skills/removal.hpp"
#include "common/atomic_write.hpp"

namespace quorvy::agent_skills {

Result<void> remove_path(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (S_ISDIR(st.st_mode)) return agent_code::worktree_remove::remove_tree(path);
    return agent_code::worktree_remove::unlink(path);
}

Result<void> write_replacing(const Path& file, std::string_view bytes) {
    auto written = common::write_atomic_steps(file, bytes, 0644);
    if (!written) return std::unexpected(written.error().system_text);
    return {};
}

}  // namespace quorvy::agent_skills
