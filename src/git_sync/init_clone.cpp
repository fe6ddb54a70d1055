// Initialising or opening a mirror folder, cloning into it, and its remotes.
#include <filesystem>
#include <system_error>

#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

namespace fs = std::filesystem;

// Joins the message and the number, so EACCES on Linux reads "Permission denied (os error 13)".
std::string os_error(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Mirror clones get core.symlinks = false before their first checkout.
int create_hardened(git_repository** out, const char* path, int bare, void* /*payload*/) {
    // libgit2 calls this through options.repository_cb in git_clone, in place of its own
    // initialisation and before anything is fetched. A negative return ends the clone. When harden
    // fails, the repository is freed here and *out set to null, so nobody is left holding a freed
    // pointer.
    if (int rc = git_repository_init(out, path, static_cast<unsigned>(bare)); rc < 0) return rc;
    if (auto hardened = harden(*out); !hardened) {
        git_repository_free(*out);
        *out = nullptr;
        // The -1 below carries no reason of its own, so the text goes into libgit2's error slot,
        // the usual place to look after a failed call.
        git_error_set_str(GIT_ERROR_CONFIG, hardened.error().c_str());
        return -1;
    }
    return 0;
}

// Only a folder that lists as empty is removed; anything else is refused.
Result<void> clear_destination(const std::string& repo_path) {
    std::error_code ec;
    // Looks at the path itself, not through a link: a symbolic link is refused below even if it
    // points to an empty folder. A path that does not exist is already clear.
    const fs::file_status st = fs::symlink_status(repo_path, ec);
    if (ec || !fs::exists(st)) return {};
    if (!fs::is_directory(st)) return std::unexpected(std::string(kDestNotEmpty));
    fs::directory_iterator it(repo_path, ec);
    // An iterator equal to the end iterator means no entries. A folder that cannot be listed
    // counts as not empty, because its contents are unknown.
    if (ec || it != fs::directory_iterator()) return std::unexpected(std::string(kDestNotEmpty));
    // An empty folder only: anything put there meanwhile stays.
    fs::remove(repo_path, ec);
    return {};
}

}  // namespace

// Opens first and initialises only if opening fails, so a second call on the same folder keeps the
// repository and its commits and just applies harden again.
Result<void> git_init_or_open(framework::AppHandle& app, const std::string& repo_path, const Opt& branch) {
    if (auto ok = guard(app, repo_path); !ok) return ok;
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    ensure_libgit2();
    const std::string name = or_default(branch, "main");
    std::error_code ec;
    (void)fs::status(repo_path, ec);
    // The status call reports a missing path as an error, which is what leads here; missing parent
    // folders are created along with the last one.
    if (ec) {
        ec.clear();
        fs::create_directories(repo_path, ec);
        if (ec) return std::unexpected(os_error(ec));
    }
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, repo_path.c_str()) < 0) {
        if (int rc = git_repository_init(&raw, repo_path.c_str(), 0); rc < 0)
            return std::unexpected("git init failed: " + last_error(rc).text());
    }
    Repo repo(raw);
    if (auto hardened = harden(repo.get()); !hardened) return hardened;
    git_reference* head = nullptr;
    // HEAD cannot be resolved while its branch has no commit, as in a new repository. Only then is
    // it pointed at the wanted branch, for example refs/heads/main; a repository with commits
    // stays on its current branch.
    if (git_repository_head(&head, repo.get()) < 0)
        (void)git_repository_set_head(repo.get(), ("refs/heads/" + name).c_str());
    else
        git_reference_free(head);
    return {};
}

Result<std::string> git_clone(framework::AppHandle& app, const std::string& repo_path, const std::string& url,
                              const Opt& token, const Opt& username, const Opt& vault_item_id) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    if (auto cleared = clear_destination(repo_path); !cleared) return std::unexpected(cleared.error());
    if (url_has_password(url)) return std::unexpected(std::string(kUrlWithPassword));
    auto auth = resolve_auth(app, token, username, vault_item_id);
    if (!auth) return std::unexpected(auth.error());
    RemoteCallbacks callbacks = make_callbacks(app, std::move(*auth), url);
    callbacks.receive_into(repo_path);
    git_clone_options options;
    git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
    options.fetch_opts.callbacks = callbacks.raw();
    options.repository_cb = &create_hardened;
    // Checked out below, once the files' sizes are known to be within bounds.
    options.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
    git_repository* raw = nullptr;
    // The leading :: selects libgit2's function; the plain name would find the one being defined
    // here.
    if (int rc = ::git_clone(&raw, url.c_str(), repo_path.c_str(), &options); rc < 0)
        return std::unexpected(explain("clone", last_error(rc).message));
    Repo repo(raw);
    if (auto checked_out = checkout_cloned(repo.get()); !checked_out) {
        // As a failed clone leaves it: nothing.
        repo.reset();
        // Beneath the repository's real folder, never following a link inside it.
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(repo_path, ec);
        if (!ec) (void)fs_guard::remove_tree(real);
        return std::unexpected(explain("clone", checked_out.error()));
    }
    git_reference* head = nullptr;
    // Stays "main" when HEAD has no commit yet, as after cloning an empty remote, or when the
    // branch name is not valid UTF-8. Otherwise refs/heads/dev gives "dev".
    std::string answer = "main";
    if (git_repository_head(&head, repo.get()) == 0) {
        const char* shorthand = git_reference_shorthand(head);
        if (shorthand && common::is_valid_utf8(shorthand)) answer = shorthand;
        git_reference_free(head);
    }
    return answer;
}

Result<void> git_set_remote(framework::AppHandle& app, const std::string& repo_path, const std::string& name,
                            const std::string& url) {
    if (auto ok = guard(app, repo_path); !ok) return ok;
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    if (url_has_password(url)) return std::unexpected(std::string(kUrlWithPassword));
    const std::string remote = or_default(name, "origin");
    git_remote* raw = nullptr;
    // A failed lookup is taken as "no such remote" and leads to creation, so the same call serves
    // to add a remote and to change its address.
    if (git_remote_lookup(&raw, repo->get(), remote.c_str()) < 0) {
        if (int rc = git_remote_create(&raw, repo->get(), remote.c_str(), url.c_str()); rc < 0)
            return std::unexpected(last_error(rc).text());
        git_remote_free(raw);
        return {};
    }
    // The lookup only had to show that the remote exists; the address is changed by name, so the
    // handle can go first.
    git_remote_free(raw);
    if (int rc = git_remote_set_url(repo->get(), remote.c_str(), url.c_str()); rc < 0)
        return std::unexpected(last_error(rc).text());
    return {};
}

Result<void> git_remove_remote(framework::AppHandle& app, const std::string& repo_path, const std::string& name) {
    if (auto ok = guard(app, repo_path); !ok) return ok;
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    const std::string remote = or_default(name, "origin");
    git_remote* raw = nullptr;
    // Removing a remote that is not there succeeds, so the call can be repeated. For an existing
    // one, git_remote_delete also drops its remote-tracking branches and settings.
    if (git_remote_lookup(&raw, repo->get(), remote.c_str()) < 0) return {};
    git_remote_free(raw);
    if (int rc = git_remote_delete(repo->get(), remote.c_str()); rc < 0)
        return std::unexpected(last_error(rc).text());
    return {};
}

}  // namespace quorvy::git_sync
