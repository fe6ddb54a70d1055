// Link-safe removal through the worktree deletion, whole removal of a skill
// folder, and whole-file replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent_code/worktree/worktree.hpp"
#include "agent_skills/removal.hpp"
#include "common/atomic_write.hpp"
#include "common/held_file.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_skills {

Result<void> remove_path(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (S_ISDIR(st.st_mode)) return agent_code::worktree_remove::remove_tree(path);
    return agent_code::worktree_remove::unlink(path);
}

Result<void> remove_skill_folder(const Path& folder) {
    auto parent = fs_guard::open_parent_without_links(folder);
    if (!parent) return std::unexpected(parent.error().text);
    const std::string name = parent->name();
    const std::string aside = name + std::string(install::kInstallingSuffix) + std::to_string(::getpid());
    if (auto gone = fs_guard::remove_tree_aside(parent->fd(), name, aside); !gone)
        return std::unexpected(gone.error().text);
    return {};
}

bool is_aside_name(std::string_view name) {
    const auto at = name.rfind(install::kInstallingSuffix);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = name.substr(at + install::kInstallingSuffix.size());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
           skill_md::valid_name(std::string(name.substr(0, at)));
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

Result<HeldFolder> make_held_folder(const Path& folder) {
    // A listing may clear the empty folder between its making and its lock: made again then.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(ec.message());
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()).message());
        }
        HeldFolder held(fd);
        if (common::hold(fd)) return held;
    }
    return std::unexpected(std::error_code(ENOENT, std::generic_category()).message());
}

Result<void> write_replacing(const Path& file, std::string_view bytes) {
    auto written = common::write_atomic_steps(file, bytes, 0644);
    if (!written) return std::unexpected(written.error().system_text);
    return {};
}

}  // namespace quorvy::agent_skills
