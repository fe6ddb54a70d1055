// A code repository's origin and current branch, and the checked clone of a
// repository into a folder the user chose outside the application's data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "git_sync/code_repo.hpp"
#include "git_sync/remote.hpp"
#include "run_config/run_config.hpp"

namespace quorvy::git_sync::code_repo {
namespace {

namespace fs = std::filesystem;

// The text before the first "/" of what follows the scheme.
std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find('/')); }

std::vector<fs::path> owned_roots(framework::AppHandle& app) {
    return fs_guard::app_owned_roots(app.paths().owned_folders());
}

// With no roots at all nothing counts as inside, so the answer is false.
bool within_any(const fs::path& path, const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots)
        if (fs_guard::path_within(path, root)) return true;
    return false;
}

// Empty when HEAD has no commit yet or its name isn't valid UTF-8. A detached HEAD gives the word
// "HEAD", because the kind of reference isn't checked here as it is in code_repo_origin.
std::string head_short_name(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return {};
    Reference head(raw);
    const char* name = git_reference_shorthand(head.get());
    return name && common::is_valid_utf8(name) ? std::string(name) : std::string();
}

// Checks out the wanted branch from origin; false when any step fails.
bool switch_branch(git_repository* repo, const std::string& branch) {
    git_reference* raw_remote = nullptr;
    // For "dev" this looks up the remote-tracking branch "origin/dev" that the clone fetched, so
    // no network is needed; a branch the remote doesn't have ends here.
    if (git_branch_lookup(&raw_remote, repo, ("origin/" + branch).c_str(), GIT_BRANCH_REMOTE) < 0) return false;
    Reference remote(raw_remote);
    git_object* raw_commit = nullptr;
    if (git_reference_peel(&raw_commit, remote.get(), GIT_OBJECT_COMMIT) < 0) return false;
    Object commit(raw_commit);
    git_reference* raw_local = nullptr;
    // The zero means no forcing: a local branch of that name makes the call fail instead of being
    // moved.
    if (git_branch_create(&raw_local, repo, branch.c_str(), reinterpret_cast<git_commit*>(commit.get()), 0) < 0)
        return false;
    Reference local(raw_local);
    // Upstream is set on the new local branch so that later pulls and pushes know their
    // counterpart on origin.
    if (git_branch_set_upstream(local.get(), ("origin/" + branch).c_str()) < 0) return false;
    // The clone's own check covered the branch checked out first; this commit may hold other
    // files, so their sizes are checked before any is written.
    if (!check_blob_sizes(repo, commit.get())) return false;
    git_checkout_options checkout;
    git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
    checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
    if (git_checkout_tree(repo, commit.get(), &checkout) < 0) return false;
    // HEAD moves after the files. A safe checkout compares the working folder with HEAD, so with
    // HEAD moved first the old branch's files would look like local edits. A failure before this
    // point leaves HEAD on the branch cloned.
    return git_repository_set_head(repo, ("refs/heads/" + branch).c_str()) == 0;
}

// The target folder of one clone, held open from its making to the end.
class ClonedFolder {
public:
    // Opens the parent, makes the folder unless an empty one was there, then opens the folder
    // itself and notes its identity. From then on the work goes through descriptors and not
    // through the path that was checked.
    static Result<ClonedFolder> take(const Destination& dest) {
        auto parent = fs_guard::open_parent_without_links(dest.target);
        if (!parent) return std::unexpected(std::string(kDestNoParent));
        // mkdirat fails if anything has taken the name since check_dest looked, so a folder made
        // by someone else meanwhile is never adopted as new.
        if (!dest.existed_empty && ::mkdirat(parent->fd(), parent->name(), 0777) != 0)
            return std::unexpected(std::string(kDestNotEmpty));
        // The name is opened relative to the parent's descriptor, and a link or a plain file in
        // its place fails. O_CLOEXEC keeps the descriptor out of programs started later.
        const int fd = ::openat(parent->fd(), parent->name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            // No object owns the descriptor yet, so it is closed by hand when fstat was what
            // failed.
            if (fd >= 0) ::close(fd);
            return std::unexpected(std::string(kDestNotEmpty));
        }
        // Device and inode come from the open descriptor, so they describe the folder that is
        // really held; remove() compares against them.
        return ClonedFolder(std::move(*parent), fd, fs_guard::FileId{st.st_dev, st.st_ino}, dest.existed_empty);
    }
    // The source is left with -1, so its destructor closes nothing and the descriptor is closed
    // once. Declaring this move also rules out copies.
    ClonedFolder(ClonedFolder&& o) noexcept
        : parent_(std::move(o.parent_)), fd_(std::exchange(o.fd_, -1)), id_(o.id_), existed_empty_(o.existed_empty_) {}
    ClonedFolder& operator=(ClonedFolder&&) = delete;
    // Closing ends the use of bound_path(): the number in it may then belong to another file, so
    // the object must outlive whatever uses that path.
    ~ClonedFolder() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The folder itself, whatever its path names meanwhile.
    std::string bound_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    // What the clone made goes: the folder, when it is still the one made
    // here, with everything below it, beneath its parent and through no link;
    // a folder that was there empty is made again. Failures are ignored.
    void remove() const {
        (void)fs_guard::remove_tree_at(parent_.fd(), parent_.name(), id_);
        // The tree removal takes the folder itself as well, so one that the user had made
        // beforehand is put back empty.
        if (existed_empty_) (void)::mkdirat(parent_.fd(), parent_.name(), 0777);
    }

private:
    ClonedFolder(fs_guard::ParentFolder parent, int fd, fs_guard::FileId id, bool existed_empty)
        : parent_(std::move(parent)), fd_(fd), id_(id), existed_empty_(existed_empty) {}
    fs_guard::ParentFolder parent_;
    // Stays open for the object's life; -1 once moved from.
    int fd_;
    fs_guard::FileId id_;
    bool existed_empty_;
};

Result<ClonedRepo> clone_into(framework::AppHandle& app, git_credentials::GitAuth auth, const std::string& url,
                              const Opt& branch, const Destination& dest) {
    // The callbacks must stay alive until git_clone returns, since the options below take their
    // raw form from this object.
    RemoteCallbacks callbacks = make_callbacks(app, std::move(auth), url);
    git_clone_options options;
    git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
    options.fetch_opts.callbacks = callbacks.raw();
    // Checked out below, once the files' sizes are known to be within bounds.
    options.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
    // The folder is made (or the empty one taken) beneath its parent, opened
    // through no link, and the clone goes into it by a name bound to its
    // descriptor: a parent swapped for a link meanwhile leads neither the
    // clone's nor libgit2's clean-up anywhere else.
    auto made = ClonedFolder::take(dest);
    if (!made) return std::unexpected(made.error());
    // Set before the clone starts, as the folder's name is known only once it has been taken.
    callbacks.receive_into(made->bound_path());
    // For failures after the folder was taken: it is removed first, then the message gets the
    // clone prefix. Earlier failures return directly, having no folder to remove.
    auto failed = [&](const std::string& message) {
        made->remove();
        return std::unexpected(std::string(kClonePrefix) + explain("clone", message));
    };
    git_repository* raw = nullptr;
    if (int rc = ::git_clone(&raw, url.c_str(), made->bound_path().c_str(), &options); rc < 0)
        return failed(last_error(rc).message);
    Repo repo(raw);
    if (auto checked_out = checkout_cloned(repo.get()); !checked_out) {
        // The repository is closed before its folder is deleted, so no handle is still open on
        // files that are going away.
        repo.reset();
        return failed(checked_out.error());
    }
    ClonedRepo out{common::utf8_lossy(dest.target.string()), {}, false};
    // A branch of nothing but white space counts as none wanted.
    const std::string wanted(branch ? common::trim_unicode_space(*branch) : std::string_view());
    // A failed switch doesn't fail the clone. If "dev" is wanted but missing and the remote's
    // default is "main", the clone stays on "main" with branch_missing true; if "main" is wanted,
    // no switch is tried.
    if (!wanted.empty() && wanted != head_short_name(repo.get())) out.branch_missing = !switch_branch(repo.get(), wanted);
    // Read again after the switch, so the answer names the branch really checked out and not the
    // one asked for.
    out.branch = head_short_name(repo.get());
    return out;
}

}  // namespace

Json to_json(const CloneOrigin& o) {
    Json out = Json::object();
    out["root"] = o.root;
    // Null when there is no usable origin address; the branch below is likewise null when HEAD is
    // on no branch.
    out["remoteUrl"] = o.remote_url ? Json(*o.remote_url) : Json(nullptr);
    out["headBranch"] = o.head_branch ? Json(*o.head_branch) : Json(nullptr);
    return out;
}

Json to_json(const ClonedRepo& r) {
    Json out = Json::object();
    out["path"] = r.path;
    out["branch"] = r.branch;
    out["branchMissing"] = r.branch_missing;
    return out;
}

std::string strip_userinfo(std::string_view url) {
    for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
        if (!url.starts_with(prefix)) continue;
        const std::string_view rest = url.substr(prefix.size());
        const std::string_view authority = authority_of(rest);
        // The last "@" ends the user information, so an unescaped "@" within a password is cut
        // away too. The position also fits rest, because the authority is its beginning.
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) return std::string(prefix) + std::string(rest.substr(at + 1));
        break;
    }
    return std::string(url);
}

// The rules run from general to particular: spaces and passwords first, then one branch for each
// accepted form. What matches none is refused at the end, so a new scheme needs a branch of its
// own.
Result<void> check_clone_url(std::string_view url) {
    if (url.empty() || has_space_or_control(url)) return std::unexpected(std::string(kBadUrlSpaces));
    // Passwords never ride in an address, whatever its scheme.
    if (git_credentials::url_has_password(url)) return std::unexpected(std::string(kBadUrlPassword));
    if (url.starts_with("https://")) {
        const std::string_view authority = authority_of(url.substr(8));
        if (authority.find(':') != std::string_view::npos && authority.find('@') != std::string_view::npos)
            return std::unexpected(std::string(kBadUrlPassword));
        return {};
    }
    // Plain http is accepted for this computer alone.
    if (url.starts_with("http://")) {
        std::string_view host = authority_of(url.substr(7));
        // The user name goes first and the port next, so "me@localhost:8080" is compared as
        // "localhost".
        if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
        if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return {};
        return std::unexpected(std::string(kBadUrlHttp));
    }
    if (url.starts_with("ssh://")) return {};
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && colon + 1 < url.size()) {
        const std::string_view user_host = url.substr(0, colon);
        if (user_host.find('@') != std::string_view::npos && user_host.find('/') == std::string_view::npos) return {};
    }
    return std::unexpected(std::string(kBadUrlForm));
}

// Decides without making anything, so it can be run twice, as code_repo_clone does. The parent
// must exist; the target may be absent or an empty folder.
Result<Destination> check_dest(std::string_view dest, const std::vector<fs::path>& roots) {
    // Trailing slashes are dropped because a path ending in one has no file name: "/home/me/app//"
    // becomes "/home/me/app". A lone "/" is kept and refused below.
    std::string text(common::trim_unicode_space(dest));
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path path(text);
    if (!path.is_absolute() || !path.has_filename() || !path.has_parent_path() || path == path.root_path())
        return std::unexpected(std::string(kDestRefused));
    // Refused before any path is resolved, so the last part is a real name to join to the
    // canonical parent.
    for (const fs::path& part : path)
        if (part == "..") return std::unexpected(std::string(kDestRefused));
    const std::string parent = path.parent_path().string();
    std::error_code ec;
    // The parent is resolved instead of the target, which may not exist yet.
    const fs::path canonical_parent = terminal::wsl_path::usable_project_dir(parent) ? fs::canonical(parent, ec) : fs::path();
    if (canonical_parent.empty() || ec) return std::unexpected(std::string(kDestNoParent));
    // With the parent's links resolved, a path that reaches the application's own folders through
    // a link is refused as well.
    if (within_any(canonical_parent / path.filename(), roots)) return std::unexpected(std::string(kRefused));
    Destination out{fs::path(run_config::plain_path(canonical_parent)) / path.filename(), false};
    struct stat st {};
    // lstat doesn't follow a link in the target's place, so even a link to an empty folder is
    // refused as no directory. When lstat fails, the target is taken as absent, and the mkdirat in
    // ClonedFolder::take settles the matter.
    if (::lstat(out.target.c_str(), &st) != 0) return out;
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(kDestNotEmpty));
    fs::directory_iterator it(out.target, ec);
    // An iterator equal to the end at once means no entries; a folder that can't be read is
    // refused like a full one.
    if (ec || it != fs::directory_iterator()) return std::unexpected(std::string(kDestNotEmpty));
    out.existed_empty = true;
    return out;
}

Result<CloneOrigin> code_repo_origin(framework::AppHandle& app, const std::string& repo_path) {
    std::error_code ec;
    const fs::path canonical =
        terminal::wsl_path::usable_project_dir(repo_path) ? fs::canonical(fs::path(repo_path), ec) : fs::path();
    if (canonical.empty() || ec) return std::unexpected(std::string(kMissing));
    // The canonical path is tested, so a link pointing into the application's folders doesn't get
    // round the refusal.
    if (within_any(canonical, owned_roots(app))) return std::unexpected(std::string(kRefused));
    ensure_libgit2();
    git_repository* raw = nullptr;
    // Without a search upwards, the folder must itself be the repository's root; a subfolder of
    // one answers kNotGit.
    if (git_repository_open_ext(&raw, canonical.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
        return std::unexpected(std::string(kNotGit));
    Repo repo(raw);
    if (git_repository_is_bare(repo.get())) return std::unexpected(std::string(kNotGit));
    CloneOrigin out{run_config::plain_path(canonical), std::nullopt, std::nullopt};
    git_remote* raw_remote = nullptr;
    // A missing origin is no error and leaves remote_url none.
    if (git_remote_lookup(&raw_remote, repo.get(), "origin") == 0) {
        Remote remote(raw_remote);
        const char* url = git_remote_url(remote.get());
        if (url && common::is_valid_utf8(url))
            if (std::string stripped = strip_userinfo(url); !stripped.empty()) out.remote_url = std::move(stripped);
    }
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo.get()) == 0) {
        Reference head(raw_head);
        const char* name = git_reference_shorthand(head.get());
        // A detached HEAD resolves but is no branch, so head_branch stays none instead of becoming
        // "HEAD".
        if (git_reference_is_branch(head.get()) && name && common::is_valid_utf8(name)) out.head_branch = name;
    }
    return out;
}

Result<ClonedRepo> code_repo_clone(framework::AppHandle& app, const std::string& dest_text, const std::string& url_text,
                                   const Opt& branch, const Opt& token, const Opt& username,
                                   const Opt& vault_item_id) {
    const std::string url(common::trim_unicode_space(url_text));
    if (auto ok = check_clone_url(url); !ok) return std::unexpected(ok.error());
    const auto roots = owned_roots(app);
    // Checked ahead of the sign-in, so a bad folder is reported without resolving any credentials,
    // and because the lock below needs the target's path.
    auto dest = check_dest(dest_text, roots);
    if (!dest) return std::unexpected(dest.error());
    auto auth = resolve_auth(app, token, username, vault_item_id);
    if (!auth) return std::unexpected(auth.error());
    // Two clones into one folder run one after the other; the second then finds it taken.
    auto folder = repo_lock(dest->target.string());
    std::lock_guard held(*folder);
    // The wait for the lock may have been long and another clone may have filled the folder, so
    // the earlier answer is replaced by a fresh one.
    dest = check_dest(dest_text, roots);
    if (!dest) return std::unexpected(dest.error());
    // A target inside a distribution is cloned by that distribution's git and returns here,
    // without libgit2 being set up.
    if (auto wsl = terminal::wsl_path::installed_path(dest->target)) {
        const std::string linux_path = wsl->string();
        const auto slash = linux_path.rfind('/');
        if (slash == std::string::npos) return std::unexpected(std::string(kDestRefused));
        auto parsed = terminal::wsl_path::parse(dest->target.string());
        // "/home/me/app" has its last slash at 8, giving parent "/home/me" and name "app"; "/app"
        // has it at 0, where the cut would leave nothing, so the parent is "/".
        WslTarget target{parsed ? parsed->distro : std::string(), slash == 0 ? "/" : linux_path.substr(0, slash)};
        return clone_in_wsl(target, linux_path.substr(slash + 1), dest_text, url, branch, std::move(*auth));
    }
    ensure_libgit2();
    // The sign-in is moved into one clone or the other, never both, because the WSL branch has
    // returned by now.
    return clone_into(app, std::move(*auth), url, branch, *dest);
}

}  // namespace quorvy::git_sync::code_repo
