// The folder guard, the per-folder lock, opening and hardening, identities and
// the credentials of one operation.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>

#include "common/guarded.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "git_sync/remote.hpp"
#include "sync/db/db.hpp"

namespace quorvy::git_sync {
namespace {

using LockMap = std::map<std::string, FolderLock, std::less<>>;

// Built on the first call, which C++ makes safe when several threads arrive at once. The map can
// be reached only by taking the lock of the Guarded wrapper.
common::Guarded<LockMap>& repo_locks() {
    static common::Guarded<LockMap> locks;
    return locks;
}

bool blank(std::string_view text) { return common::trim_unicode_space(text).empty(); }

}  // namespace

// The data folder is looked up first because the path check is made against it. Only success or
// the error text leaves here, and the operations in history.cpp run this before they take the
// folder's lock or open anything.
Result<void> guard(framework::AppHandle& app, std::string_view repo_path) {
    auto local = sync::app_local_data_dir(app);
    if (!local) return std::unexpected(local.error());
    auto checked = fs_guard::check_git_repo_path(fs_guard::Path(std::string(repo_path)), *local);
    if (!checked) return std::unexpected(checked.error());
    return {};
}

// Works on the text alone, so the folder need not exist: "C:\Notes\Work\" and "c:/notes/work" both
// give "c:/notes/work". A path of nothing but slashes gives an empty key.
std::string lock_key(std::string_view repo_path) {
    std::string key(repo_path);
    // Done before the trimming below, so that a trailing backslash is removed as well.
    for (char& c : key)
        if (c == '\\') c = '/';
    while (!key.empty() && key.back() == '/') key.pop_back();
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
    // The root locale keeps the key the same on every system; under Turkish rules "I" would turn
    // into a dotless letter and change the key.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The map's own lock is held for the lookup only, so long work in one folder does not hold up
// others. The caller locks the returned mutex itself, and must not ask for the same folder again
// on that thread while holding it, since std::mutex is not recursive.
FolderLock repo_lock(std::string_view repo_path) {
    const std::string key = lock_key(repo_path);
    // A holder that failed midway leaves the map consistent, so poison is ignored.
    auto locks = repo_locks().lock_ignoring_poison();
    auto it = locks->find(key);
    if (it == locks->end()) it = locks->emplace(key, std::make_shared<std::mutex>()).first;
    return it->second;
}

Result<void> harden(git_repository* repo) {
    git_config* config = nullptr;
    if (int rc = git_repository_config(&config, repo); rc < 0) return std::unexpected(last_error(rc).text());
    const int rc = git_config_set_bool(config, "core.symlinks", 0);
    // Freed before the result is looked at, so both ways out release it.
    git_config_free(config);
    if (rc < 0) return std::unexpected(last_error(rc).text());
    return {};
}

Result<Repo> open_repo(std::string_view repo_path) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (int rc = git_repository_open(&raw, std::string(repo_path).c_str()); rc < 0)
        return std::unexpected("Failed to open git repo: " + last_error(rc).text());
    // Owned from here on, so a failed hardening below also closes the repository.
    Repo repo(raw);
    if (auto hardened = harden(repo.get()); !hardened) return std::unexpected(hardened.error());
    return repo;
}

std::string or_default(const Opt& value, std::string_view fallback) {
    if (value && !blank(*value)) return *value;
    return std::string(fallback);
}

// Stamps the current time. libgit2 refuses a name or address with angle brackets, and its text is
// then the error.
Result<Signature> signature(std::string_view name, std::string_view email) {
    ensure_libgit2();
    const std::string who = blank(name) ? std::string(kProductName) : std::string(name);
    const std::string mail = blank(email) ? std::string(kNoReplyEmail) : std::string(email);
    git_signature* raw = nullptr;
    if (int rc = git_signature_now(&raw, who.c_str(), mail.c_str()); rc < 0)
        return std::unexpected(last_error(rc).text());
    return Signature(raw);
}

// A vault item that is not blank wins, and token and username are then ignored.
Result<GitAuth> resolve_auth(framework::AppHandle& app, const Opt& token, const Opt& username,
                             const Opt& vault_item_id) {
    if (vault_item_id && !blank(*vault_item_id)) return git_credentials::auth_from_vault(app, *vault_item_id);
    return git_credentials::auth_from_token(token, or_default(username, "x-access-token"));
}

std::string remote_url(git_repository* repo, std::string_view name) {
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo, std::string(name).c_str()) < 0) return {};
    Remote remote(raw);
    // The text belongs to the remote handle; the returned string is copied from it before the
    // handle is freed.
    const char* url = git_remote_url(remote.get());
    if (!url || !common::is_valid_utf8(url)) return {};
    return url;
}

}  // namespace quorvy::git_sync
