// Opening repositories and reading references for the worktree files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "agent_code/worktree/git.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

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

namespace {

bool same_folder(const char* name, int fd) {
    struct stat named {}, opened {};
    return name && ::stat(name, &named) == 0 && ::fstat(fd, &opened) == 0 && same_file(named, opened);
}

std::string os_text() { return std::strerror(errno); }

// What git reads of a gitfile or a commondir file at most (its own bound).
constexpr std::size_t kMaxLinkFile = 4 * 4096;

// The folder an entry of folder_fd is (a folder beneath it, or where a link
// there leads, as git follows one) or names (a file "<lead><path>", the path
// relative to folder_fd's folder unless absolute, as git reads it: the whole
// text but its trailing line ends, so a path may hold a newline): .git as a
// folder or a gitfile, a linked worktree's commondir file. -1 with errno set.
int linked_folder(int folder_fd, const char* entry, std::string_view lead) {
    const int fd = ::openat(folder_fd, entry, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOTDIR) return fd;
    auto text = fs_guard::read_regular_file_at(folder_fd, entry, kMaxLinkFile);
    if (!text) return errno = text.error().code, -1;
    std::string& line = *text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.starts_with(lead) || line.size() == lead.size() || line.find('\0') != std::string::npos)
        return errno = ENOTDIR, -1;
    line.erase(0, lead.size());
    return ::openat(folder_fd, line.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Where the entry leads when it is a link, for the refusal's words.
std::optional<std::string> link_target(int folder_fd, const char* entry) {
    char buf[4096];
    const ssize_t n = ::readlinkat(folder_fd, entry, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

namespace {

// A refusal of a name libgit2 quotes, in the words of what it is: the file
// system (or the confinement, which keeps the application's folders) refused
// to open it.
std::optional<std::string> refused_read(const std::string& text) {
    if (text.find(std::strerror(EACCES)) == std::string::npos) return std::nullopt;
    const auto open_quote = text.find('\'');
    const auto close_quote = open_quote == std::string::npos ? open_quote : text.find('\'', open_quote + 1);
    if (close_quote == std::string::npos) return std::nullopt;
    return "cannot read " + text.substr(open_quote + 1, close_quote - open_quote - 1) + ": " + std::strerror(EACCES);
}

}  // namespace

std::vector<path> kept_out() {
    std::vector<path> out = fs_guard::app_folders();
    if (auto root = worktrees_root()) out.push_back(root->parent_path());
    return out;
}

namespace {

bool within_kept_out(int folder_fd) {
    std::error_code ec;
    const path at = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder_fd), ec);
    if (ec) return true;
    for (const path& folder : kept_out()) {
        const path real = std::filesystem::weakly_canonical(folder, ec);
        if (fs_guard::path_within(at, ec ? folder : real)) return true;
    }
    return false;
}

std::optional<std::string> refused_work_folder(int folder_fd) {
    std::error_code ec;
    const path at = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder_fd), ec);
    if (ec) return os_text();
    if (auto root = worktrees_root()) {
        const path real = std::filesystem::weakly_canonical(*root, ec);
        if (!ec && fs_guard::path_within(at, real) && at != real) return std::nullopt;
    }
    auto checked = fs_guard::check_code_folder(at);
    if (!checked) return checked.error();
    return std::nullopt;
}

}  // namespace

CodeRepo::~CodeRepo() {
    for (int fd : owned_) ::close(fd);
}

Result<CodeRepo> CodeRepo::find(const std::string& folder, Access access) {
    git_sync::ensure_libgit2();
    auto level = std::make_unique<Folder>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (level->fd < 0) return std::unexpected(os_text());
    struct stat start {};
    if (::fstat(level->fd, &start) != 0) return std::unexpected(os_text());
    constexpr int kMaxLevels = 4096;
    for (int n = 0; n < kMaxLevels; ++n) {
        struct stat here {};
        if (::fstat(level->fd, &here) != 0) return std::unexpected(os_text());
        const std::string bound = "/proc/self/fd/" + std::to_string(level->fd);
        git_repository* raw = nullptr;
        // Only looked at: the work opens it again, confined.
        const int rc = git_repository_open_ext(&raw, bound.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
        if (rc == 0) {
            Repo repo(raw);
            CodeRepo found;
            found.access_ = access;
            found.owned_.push_back(std::exchange(level->fd, -1));
            const int top = found.owned_.front();
            const char* workdir = git_repository_workdir(repo.get());
            found.bare_ = !workdir || git_repository_is_bare(repo.get());
            // libgit2 works by the name it made of the descriptor: that name
            // must lead to the folder opened here, or it is another one now.
            if (!same_folder(workdir ? workdir : git_repository_path(repo.get()), top))
                return std::unexpected(std::string(kRepoChanged));
            // Its work reaches everything beneath this folder: the home, a
            // folder holding it or one of its hidden folders would open the
            // account folder to it. A chat's worktree lies in the program's own.
            if (auto refused = refused_work_folder(top)) return std::unexpected(*refused);
            // The git folder and the common one, each where the folder found
            // leads, not where libgit2's names do.
            const int git_fd = !workdir ? ::openat(top, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                        : linked_folder(top, ".git", "gitdir: ");
            if (git_fd < 0) return std::unexpected(os_text());
            found.owned_.push_back(git_fd);
            if (!same_folder(git_repository_path(repo.get()), git_fd))
                return std::unexpected(std::string(kRepoChanged));
            // A linked worktree's common folder holds the objects and references.
            const char* common = git_repository_commondir(repo.get());
            if (common && !same_folder(common, git_fd)) {
                const int common_fd = linked_folder(git_fd, "commondir", "");
                if (common_fd < 0) return std::unexpected(os_text());
                found.owned_.push_back(common_fd);
                if (!same_folder(common, common_fd)) return std::unexpected(std::string(kRepoChanged));
            }
            // Only a chat's worktree folder itself lies in the application's
            // folders: a git folder there is another repository swapped in,
            // or one a .git link leads to, which is refused in those words.
            for (std::size_t i = 1; i < found.owned_.size(); ++i)
                if (within_kept_out(found.owned_[i])) {
                    if (const auto target = workdir ? link_target(top, ".git") : std::nullopt) {
                        std::error_code ec;
                        const path at = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(top), ec);
                        return std::unexpected(std::string(kLinkRefused) + (at / ".git").string() +
                                               " is a link to " + *target +
                                               ", which leads into the application's own folders");
                    }
                    return std::unexpected(std::string(kRepoChanged));
                }
            return found;
        }
        if (rc != GIT_ENOTFOUND) {
            const std::string text = git_text(rc);
            return std::unexpected(refused_read(text).value_or(text));
        }
        auto up = std::make_unique<Folder>(::openat(level->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (up->fd < 0 || ::fstat(up->fd, &above) != 0) break;
        // "/" is its own parent; git does not search across file systems.
        if (same_file(above, here) || above.st_dev != start.st_dev) break;
        level = std::move(up);
    }
    return std::unexpected(std::string("could not find repository at '") + folder + "'");
}

Result<void> CodeRepo::run(const std::function<Result<void>(git_repository*)>& work,
                           const std::vector<int>& also_write) const {
    fs_guard::Reach reach;
    reach.read.push_back(owned_.front());
    for (std::size_t i = 1; i < owned_.size(); ++i)
        (access_ == Access::Write ? reach.write : reach.read).push_back(owned_[i]);
    reach.write.insert(reach.write.end(), also_write.begin(), also_write.end());
    reach.all_but = kept_out();
    Result<void> result;
    auto ran = fs_guard::confined(reach, [&] {
        const auto names_lead_here = [&](git_repository* repo) {
            const char* workdir = git_repository_workdir(repo);
            return same_folder(workdir ? workdir : git_repository_path(repo), owned_.front()) &&
                   same_folder(git_repository_path(repo), owned_[1]);
        };
        const std::string bound = "/proc/self/fd/" + std::to_string(owned_.front());
        git_repository* raw = nullptr;
        if (int rc = git_repository_open_ext(&raw, bound.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
            result = std::unexpected(git_text(rc));
        } else {
            Repo repo(raw);
            result = names_lead_here(repo.get()) ? work(repo.get()) : std::unexpected(std::string(kRepoChanged));
            if (!result && !names_lead_here(repo.get())) result = std::unexpected(std::string(kRepoChanged));
        }
    });
    if (!ran) return std::unexpected("could not confine the git work: " + ran.error().text);
    if (!result && result.error() != kRepoChanged)
        if (auto refused = refused_read(result.error())) return std::unexpected(*refused);
    return result;
}

std::vector<fs_guard::FileId> CodeRepo::folder_ids() const {
    std::vector<fs_guard::FileId> out;
    for (int fd : owned_) {
        struct stat st {};
        out.push_back(::fstat(fd, &st) == 0 ? fs_guard::FileId{st.st_dev, st.st_ino} : fs_guard::FileId{});
    }
    return out;
}

namespace {

// The folder at a relative path beneath an opened one, reached without a link.
std::optional<fs_guard::FileId> folder_beneath(int folder_fd, const std::string& relative) {
    auto fd = fs_guard::open_beneath(folder_fd, relative, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return std::nullopt;
    struct stat st {};
    const bool ok = ::fstat(*fd, &st) == 0;
    ::close(*fd);
    if (!ok) return std::nullopt;
    return fs_guard::FileId{st.st_dev, st.st_ino};
}

fs_guard::FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

Result<CodeRepo> chat_repo(const Worktree& wt, ChatSide side, CodeRepo::Access access) {
    const bool of_worktree = side == ChatSide::Worktree;
    const auto changed = [](const std::string& name) { return std::unexpected(fs_guard::root_changed_text(name)); };
    const auto found_in = [&](const fs_guard::ReadFile& top, CodeRepo::Access as) -> Result<CodeRepo> {
        auto found = CodeRepo::find(top.bound_path().string(), as);
        if (!found && found.error() == kRepoChanged) return changed(top.path());
        // The folder itself, not one above it.
        if (found && found->folder_ids().front() != id_of(top.stat())) return std::unexpected(std::string(kNotAGitRepo));
        return found;
    };
    auto repo_dir = fs_guard::open_named_root(wt.repo, {});
    if (!repo_dir) return std::unexpected(repo_dir.error());
    auto repo = found_in(*repo_dir, of_worktree ? CodeRepo::Access::Read : access);
    if (!repo) return repo;
    const auto repo_ids = repo->folder_ids();
    if (!of_worktree) return repo;

    if (wt.name.empty() || wt.name.find('/') != std::string::npos) return changed(wt.path);
    auto folder = fs_guard::open_named_root(wt.path, {});
    if (!folder) return std::unexpected(folder.error());
    auto found = found_in(*folder, access);
    if (!found) return found;
    // git's record of it and the common folder where the repository as
    // opened here keeps them (its common folder, when the repository is
    // itself a linked worktree of the user's).
    const auto ids = found->folder_ids();
    const auto record = folder_beneath(repo->common_folder(), "worktrees/" + wt.name);
    if (ids.size() != 3 || !record || ids[1] != *record || ids[2] != repo_ids.back()) return changed(wt.repo);
    return found;
}

Result<void> run_in_chat(const Worktree& wt, ChatSide side, CodeRepo::Access access,
                         const std::function<Result<void>(git_repository*)>& work, const std::vector<int>& also_write) {
    auto found = chat_repo(wt, side, access);
    if (!found) return std::unexpected(found.error());
    auto ran = found->run(work, also_write);
    if (!ran && ran.error() == kRepoChanged) return std::unexpected(fs_guard::root_changed_text(wt.repo));
    return ran;
}

Result<int> open_worktrees_folder(const path& root, bool make) {
    if (make)
        if (auto made = fs_guard::make_root(root, {}); !made) return std::unexpected(made.error().text);
    auto fd = fs_guard::open_without_links(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error().text);
    return *fd;
}

std::vector<int> worktrees_folder() {
    auto root = worktrees_root();
    if (!root) return {};
    auto fd = open_worktrees_folder(*root, false);
    if (!fd) return {};
    return {*fd};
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
