// The commit log of a code repository, grouped by branch: default branch
// first, each commit marked as on the default branch and as pushed.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/text.hpp"
#include "git_sync/code_repo.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync::code_repo {
namespace {

namespace fs = std::filesystem;

// Builds the commit log of one repository folder and turns it into JSON. A request passes through
// the path check, opens the repository and hands it to log_of, which settles the default branch,
// orders the branches around it and walks each one while hiding the tips already walked. Thus a
// commit is listed once, under the first branch that reaches it. A second walk, from the remote
// copy of the default branch, then marks what is pushed. Failures while listing commits end the
// whole call, while a missing head branch or remote address only leaves its field empty.
inline constexpr std::string_view kNotAbsolute = "code_repo_refused: the repository folder must be an absolute path";
inline constexpr std::string_view kNotLocal = "code_repo_refused: the repository folder must be on this computer";
inline constexpr std::string_view kNotFound = "code_repo_missing: the repository folder was not found on this device";
inline constexpr std::string_view kNotRepo = "code_repo_not_git: this folder is not a git repository";

// The first two bound the branches walked and the commits taken from a branch that is not the
// default. kMaxCommits bounds the whole log, whatever the branches add up to, and kPushedSteps
// bounds the separate walk for the pushed marks.
constexpr std::size_t kMaxEntries = 200;
constexpr std::size_t kPerBranch = 100;
constexpr std::size_t kMaxCommits = 3000;
constexpr std::size_t kPushedSteps = 6000;

// The tip is a copy, so an entry outlives the libgit2 reference it was read from. Names of remote
// branches keep their "origin/" part here; commit_entry drops it for the default branch.
struct BranchEntry {
    std::string name;
    git_oid tip;
    bool is_default = false;
};

// Commit ids are hashes already, so their leading bytes are spread well enough to serve as the
// bucket hash. Ids that share those bytes are still told apart by OidEq, which compares the whole
// id.
struct OidHash {
    std::size_t operator()(const git_oid& id) const {
        std::size_t h = 0;
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEq {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

bool branch_exists(git_repository* repo, const std::string& name, git_branch_t type) {
    git_reference* raw = nullptr;
    // Any lookup error counts as absent, not only a missing branch.
    if (git_branch_lookup(&raw, repo, name.c_str(), type) < 0) return false;
    git_reference_free(raw);
    return true;
}

// Gives nothing when HEAD cannot be resolved, as in a repository without commits, and when HEAD is
// detached, since it then names no branch.
std::optional<std::string> head_branch_of(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return std::nullopt;
    Reference head(raw);
    if (!git_reference_is_branch(head.get())) return std::nullopt;
    const char* name = git_reference_shorthand(head.get());
    if (!name || !common::is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

// The remote's own choice wins: an origin/HEAD pointing to refs/remotes/origin/dev gives "dev".
// Next comes "main", then "master", each accepted as a local or a remote branch, and last the
// branch checked out now. The result has no "origin/" part, so callers must add it to find the
// remote copy.
std::optional<std::string> default_branch_of(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "refs/remotes/origin/HEAD") == 0) {
        Reference ref(raw);
        if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) {
            const std::string_view target = git_reference_symbolic_target(ref.get());
            constexpr std::string_view prefix = "refs/remotes/origin/";
            if (target.size() >= 20 && target.starts_with(prefix)) return std::string(target.substr(prefix.size()));
        }
    }
    for (const char* name : {"main", "master"})
        if (branch_exists(repo, name, GIT_BRANCH_LOCAL) ||
            branch_exists(repo, std::string("origin/") + name, GIT_BRANCH_REMOTE))
            return std::string(name);
    return head_branch_of(repo);
}

// Returns the default branch first, local copy before remote copy, then the other local branches
// and the other remote ones, each group by name. With default "main", the branches dev, main,
// origin/main and origin/x come out as main, origin/main, dev, origin/x. log_of relies on this
// order, because the first branch to reach a commit gets it.
Result<std::vector<BranchEntry>> branch_entries(git_repository* repo, const std::optional<std::string>& def) {
    git_branch_iterator* raw = nullptr;
    if (int rc = git_branch_iterator_new(&raw, repo, GIT_BRANCH_ALL); rc < 0)
        return std::unexpected(last_error(rc).text());
    BranchIterator it(raw);
    std::vector<BranchEntry> local, remote;
    for (;;) {
        git_reference* raw_ref = nullptr;
        git_branch_t type{};
        const int rc = git_branch_next(&raw_ref, &type, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return std::unexpected(last_error(rc).text());
        Reference ref(raw_ref);
        const char* name = nullptr;
        if (git_branch_name(&name, ref.get()) < 0 || !name || !common::is_valid_utf8(name)) continue;
        const std::string_view n = name;
        const git_oid* target = git_reference_target(ref.get());
        // An origin/HEAD is only an alias of another branch and would be listed twice. A symbolic
        // reference has no direct target, so there is no tip to copy.
        if (n.ends_with("/HEAD") || !target) continue;
        (type == GIT_BRANCH_LOCAL ? local : remote).push_back({std::string(n), *target, false});
    }
    const auto by_name = [](const BranchEntry& a, const BranchEntry& b) { return a.name < b.name; };
    std::sort(local.begin(), local.end(), by_name);
    std::sort(remote.begin(), remote.end(), by_name);
    std::vector<BranchEntry> out;
    // Moves a named entry to the output and marks it as default; a name that is not there is
    // passed over. The copy must come before the erase, which invalidates the iterator.
    const auto take = [&](std::vector<BranchEntry>& from, const std::string& name) {
        auto found = std::find_if(from.begin(), from.end(), [&](const BranchEntry& e) { return e.name == name; });
        if (found == from.end()) return;
        found->is_default = true;
        out.push_back(*found);
        from.erase(found);
    };
    if (def) {
        take(local, *def);
        take(remote, "origin/" + *def);
    }
    out.insert(out.end(), local.begin(), local.end());
    out.insert(out.end(), remote.begin(), remote.end());
    return out;
}

}  // namespace

// Counts whole UTF-8 steps, not bytes, so a cut never splits a character: a limit of 2 on "héllo"
// gives "hé", which is 3 bytes.
std::string capped(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < n; ++count) at += common::utf8_step(text, at).length;
    return std::string(text.substr(0, at));
}

// Only addresses whose scheme starts with "http" are changed; others, including the SSH form
// without "://", come back merely trimmed.
std::string log_strip_userinfo(std::string_view url) {
    url = common::trim_unicode_space(url);
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::string_view head = url.substr(0, scheme + 3);
    if (head.size() < 4 || !head.starts_with("http")) return std::string(url);
    const std::string_view rest = url.substr(scheme + 3);
    // The authority ends at the first slash, so an '@' in the path is left alone. The last '@'
    // counts: u:p@x@host becomes host, even though the password holds an '@' itself.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(head) + std::string(rest.substr(at + 1));
}

// The first line of the message becomes the summary and the rest the body, each trimmed and then
// capped. "Fix\n\nwhy" gives "Fix" and "why"; a message without a line break leaves the body
// empty.
CodeCommit commit_entry(std::string oid, std::int64_t time, std::string author, std::string_view message,
                        std::string_view branch, bool is_default) {
    CodeCommit c;
    c.oid = std::move(oid);
    c.time = time;
    const std::string text = common::utf8_lossy(message);
    const auto lf = text.find('\n');
    c.summary = capped(common::trim_unicode_space(std::string_view(text).substr(0, lf)), 500);
    if (lf != std::string::npos) c.body = capped(common::trim_unicode_space(std::string_view(text).substr(lf + 1)), 4000);
    c.author = std::move(author);
    // Local and remote copies of the default branch are shown under one name, so "origin/main"
    // becomes "main" here. Other remote branches keep their prefix, which tells them from local
    // ones.
    c.branch = std::string(is_default && branch.size() >= 7 && branch.starts_with("origin/") ? branch.substr(7) : branch);
    c.on_default = is_default;
    return c;
}

Json to_json(const CodeRepoLog& log) {
    // An absent value becomes null, so the three keys are present in every answer.
    const auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    Json out = Json::object();
    out["defaultBranch"] = opt(log.default_branch);
    out["headBranch"] = opt(log.head_branch);
    out["remoteUrl"] = opt(log.remote_url);
    Json commits = Json::array();
    for (const CodeCommit& c : log.commits) {
        Json j = Json::object();
        j["oid"] = c.oid;
        j["time"] = c.time;
        j["summary"] = c.summary;
        j["body"] = c.body;
        j["author"] = c.author;
        j["branch"] = c.branch;
        j["onDefault"] = c.on_default;
        j["pushed"] = c.pushed;
        commits.push_back(std::move(j));
    }
    out["commits"] = std::move(commits);
    out["truncated"] = log.truncated;
    return out;
}

Result<fs::path> check_code_repo_path(std::string_view path) {
    const std::string text(common::trim_unicode_space(path));
    if (text.empty() || text.front() != '/') return std::unexpected(std::string(kNotAbsolute));
    // Refused before the path is resolved, so /a/../b fails even when it would lead to an existing
    // folder.
    for (const fs::path& part : fs::path(text))
        if (part == "..") return std::unexpected(std::string(kNotAbsolute));
    if (text.size() >= 2 && (text.starts_with("//") || text.starts_with("\\\\")))
        return std::unexpected(std::string(kNotLocal));
    std::error_code ec;
    // Resolves symbolic links and fails for a path that does not exist, so the caller gets the
    // real folder.
    const fs::path canonical = fs::canonical(text, ec);
    if (ec || !fs::is_directory(canonical, ec)) return std::unexpected(std::string(kNotFound));
    return canonical;
}

// Borrows the repository, which must stay open for the whole call.
Result<CodeRepoLog> log_of(git_repository* repo, std::uint64_t limit) {
    CodeRepoLog out;
    out.default_branch = default_branch_of(repo);
    auto entries = branch_entries(repo, out.default_branch);
    if (!entries) return std::unexpected(entries.error());
    // Without any branch, as with a detached HEAD in a bare checkout of one commit, the log starts
    // from HEAD and treats it as the default. If HEAD has no commit yet, the list stays empty and
    // so does the log.
    if (entries->empty()) {
        git_reference* raw = nullptr;
        if (git_repository_head(&raw, repo) == 0) {
            Reference head(raw);
            if (const git_oid* target = git_reference_target(head.get())) entries->push_back({"HEAD", *target, true});
        }
    }
    // The default branch stands at the front, so the cut takes other branches from the end.
    if (entries->size() > kMaxEntries) entries->resize(kMaxEntries);
    // A limit of 0 becomes 1 and one of 5000 becomes 2000.
    const std::size_t bound = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, 2000));
    OidSet seen;
    std::vector<git_oid> earlier;
    for (const BranchEntry& entry : *entries) {
        if (out.commits.size() >= kMaxCommits) {
            out.truncated = true;
            break;
        }
        git_revwalk* raw_walk = nullptr;
        if (int rc = git_revwalk_new(&raw_walk, repo); rc < 0) return std::unexpected(last_error(rc).text());
        Revwalk walk(raw_walk);
        if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc < 0)
            return std::unexpected(last_error(rc).text());
        if (int rc = git_revwalk_push(walk.get(), &entry.tip); rc < 0) return std::unexpected(last_error(rc).text());
        // Hiding a tip hides its ancestors too. A branch two commits ahead of main therefore lists
        // just those two, and older commits of main that its cap left out do not come back under
        // another branch.
        for (const git_oid& tip : earlier) (void)git_revwalk_hide(walk.get(), &tip);
        earlier.push_back(entry.tip);
        const std::size_t cap = entry.is_default ? bound : kPerBranch;
        std::size_t taken = 0;
        git_oid id{};
        for (;;) {
            const int rc = git_revwalk_next(&id, walk.get());
            if (rc == GIT_ITEROVER) break;
            if (rc < 0) return std::unexpected(last_error(rc).text());
            // Catches a commit that hiding did not keep away, since a failed hide is ignored.
            if (!seen.insert(id).second) continue;
            // Tested only once a further new commit is in hand, so a branch with exactly as many
            // commits as its cap does not mark the log as truncated.
            if (taken >= cap || out.commits.size() >= kMaxCommits) {
                out.truncated = true;
                break;
            }
            git_commit* raw_commit = nullptr;
            if (int lrc = git_commit_lookup(&raw_commit, repo, &id); lrc < 0)
                return std::unexpected(last_error(lrc).text());
            Commit commit(raw_commit);
            const git_signature* author = git_commit_author(commit.get());
            const char* message = git_commit_message(commit.get());
            out.commits.push_back(commit_entry(oid_hex(id), author ? static_cast<std::int64_t>(author->when.time) : 0,
                                               author && author->name && common::is_valid_utf8(author->name)
                                                   ? std::string(author->name)
                                                   : std::string(),
                                               message ? message : "", entry.name, entry.is_default));
            ++taken;
        }
    }
    // Compares with the remote-tracking branch on disk, so the marks are as recent as the last
    // fetch or push; no network is used.
    std::optional<git_oid> pushed_tip;
    if (out.default_branch) {
        git_reference* raw = nullptr;
        if (git_branch_lookup(&raw, repo, ("origin/" + *out.default_branch).c_str(), GIT_BRANCH_REMOTE) == 0) {
            Reference ref(raw);
            if (const git_oid* target = git_reference_target(ref.get())) pushed_tip = *target;
        }
    }
    if (pushed_tip) {
        OidSet pushed;
        git_revwalk* raw_walk = nullptr;
        if (git_revwalk_new(&raw_walk, repo) == 0) {
            Revwalk walk(raw_walk);
            if (git_revwalk_push(walk.get(), &*pushed_tip) == 0) {
                git_oid id{};
                // The bound keeps a long history from stalling the call. Commits past it are
                // absent from the set and read as not pushed.
                for (std::size_t step = 0; step < kPushedSteps; ++step) {
                    const int rc = git_revwalk_next(&id, walk.get());
                    if (rc == GIT_ITEROVER) break;
                    if (rc == 0) pushed.insert(id);
                }
            }
        }
        for (CodeCommit& c : out.commits) {
            git_oid id{};
            c.pushed = git_oid_fromstr(&id, c.oid.c_str()) == 0 && pushed.contains(id);
        }
    } else {
        for (CodeCommit& c : out.commits) c.pushed = c.on_default;
    }
    git_remote* raw_remote = nullptr;
    if (git_remote_lookup(&raw_remote, repo, "origin") == 0) {
        Remote remote(raw_remote);
        const char* url = git_remote_url(remote.get());
        // User information is dropped before the address enters the log, so to_json does not hand
        // it out.
        if (url && common::is_valid_utf8(url)) out.remote_url = log_strip_userinfo(url);
    }
    out.head_branch = head_branch_of(repo);
    return out;
}

Result<CodeRepoLog> code_repo_commits(const std::string& repo_path, std::optional<std::uint64_t> limit) {
    auto folder = check_code_repo_path(repo_path);
    if (!folder) return std::unexpected(folder.error());
    ensure_libgit2();
    git_repository* raw = nullptr;
    // NO_SEARCH makes libgit2 open this very folder instead of climbing to a repository in a
    // parent folder.
    if (git_repository_open_ext(&raw, folder->c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
        return std::unexpected(std::string(kNotRepo));
    Repo repo(raw);
    return log_of(repo.get(), limit.value_or(300));
}

}  // namespace quorvy::git_sync::code_repo
