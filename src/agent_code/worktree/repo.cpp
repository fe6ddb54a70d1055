// Opening repositories and reading references for the worktree files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent_code/worktree/git.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::worktree {

void RepoCloser::operator()(git_repository* repo) const { git_repository_free(repo); }

Result<Repo> open_at(const std::string& folder) {
    git_sync::ensure_libgit2();
    git_repository* raw = nullptr;
    if (int rc = git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0)
        return std::unexpected(git_text(rc));
    return Repo(raw);
}

namespace {

struct Folder {
    int fd = -1;
    explicit Folder(int f) : fd(f) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<Repo> discover(const std::string& folder) {
    git_sync::ensure_libgit2();
    auto level = std::make_unique<Folder>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (level->fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat start {};
    if (::fstat(level->fd, &start) != 0) return std::unexpected(std::string(std::strerror(errno)));
    constexpr int kMaxLevels = 4096;
    for (int n = 0; n < kMaxLevels; ++n) {
        struct stat here {};
        if (::fstat(level->fd, &here) != 0) return std::unexpected(std::string(std::strerror(errno)));
        const std::string bound = "/proc/self/fd/" + std::to_string(level->fd);
        git_repository* raw = nullptr;
        const int rc = git_repository_open_ext(&raw, bound.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
        if (rc == 0) {
            Repo repo(raw);
            // libgit2 works by the name it made of the descriptor: that name
            // must lead to the folder opened here, or it is another one now.
            const char* workdir = git_repository_workdir(repo.get());
            struct stat named {};
            if (workdir ? ::stat(workdir, &named) != 0 || !same_file(named, here)
                        : ::stat(git_repository_path(repo.get()), &named) != 0 || !same_file(named, here))
                return std::unexpected(std::string("the folder changed while its repository was opened"));
            return repo;
        }
        if (rc != GIT_ENOTFOUND) return std::unexpected(git_text(rc));
        auto up = std::make_unique<Folder>(::openat(level->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (up->fd < 0 || ::fstat(up->fd, &above) != 0) break;
        // "/" is its own parent; git does not search across file systems.
        if (same_file(above, here) || above.st_dev != start.st_dev) break;
        level = std::move(up);
    }
    return std::unexpected(std::string("could not find repository at '") + folder + "'");
}

Reference local_branch(git_repository* repo, const std::string& name) {
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repo, name.c_str(), GIT_BRANCH_LOCAL) < 0) return Reference(nullptr);
    return Reference(raw);
}

std::optional<git_oid> target_of(git_reference* ref) {
    if (!ref) return std::nullopt;
    git_object* raw = nullptr;
    if (git_reference_peel(&raw, ref, GIT_OBJECT_COMMIT) < 0) return std::nullopt;
    Object commit(raw);
    return *git_object_id(commit.get());
}

bool has_worktree(git_repository* repo, std::string_view name) {
    git_strarray names{};
    if (git_worktree_list(&names, repo) < 0) return false;
    bool found = false;
    for (std::size_t i = 0; i < names.count; ++i)
        if (name == names.strings[i]) found = true;
    git_strarray_dispose(&names);
    return found;
}

std::string head_short_name(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return {};
    Reference head(raw);
    const char* name = git_reference_shorthand(head.get());
    if (!name || !common::is_valid_utf8(name)) return {};
    return name;
}

}  // namespace quorvy::agent_code::worktree
