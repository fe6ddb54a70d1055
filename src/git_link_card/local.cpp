/*
 * Looks for a linked commit in the user's project folders and builds its card with libgit2, so no
 * network is used. Folders come from the account database and are tried in turn; a folder counts
 * only if it is the root of a working tree, its "origin" names the requested host and repository,
 * and the commit can be read there. Every failed step moves on to the next folder, and running out
 * of folders gives no card. The request must already be validated, because its host is compared as
 * lower case.
 */
#include "git_link_card/local.hpp"

#include <git2.h>

#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "git_sync/code_repo.hpp"
#include "git_sync/git_sync.hpp"
#include "git_sync/handles.hpp"
#include "sync/db/db.hpp"
#include "sync/records/ext_records.hpp"

namespace quorvy::git_link_card::local {

namespace {

namespace gs = git_sync;
using Repo = gs::Owned<git_repository, git_repository_free>;
using Remote = gs::Owned<git_remote, git_remote_free>;

// Records with a non-blank "remote" are skipped, as are those without a usable "path". The limit
// counts accepted folders, not records: with 25 records of which 3 are skipped, the first 20
// usable ones are returned. A database failure gives an empty list.
std::vector<std::string> candidate_folders(framework::AppHandle& app) {
    const sync::DbTarget target = sync::current_target(app);
    const std::string scope = target.is_user() ? "personal:" + target.user_id() : "personal:local";
    auto db = sync::account_db(app);
    if (!db) return {};
    auto records = (*db)->with_conn([&](sync::Connection& conn) {
        return sync::records::list_records(conn, scope, "projects", "repo", std::nullopt);
    });
    if (!records) return {};
    std::vector<std::string> out;
    for (const Json& r : *records) {
        if (out.size() >= kMaxFolders) break;
        auto remote = r.find("remote");
        if (remote != r.end() && remote->is_string() &&
            !common::trim_unicode_space(remote->get_ref<const std::string&>()).empty())
            continue;
        auto path = r.find("path");
        if (path == r.end() || !path->is_string()) continue;
        std::string trimmed(common::trim_unicode_space(path->get_ref<const std::string&>()));
        if (!trimmed.empty()) out.push_back(std::move(trimmed));
    }
    return out;
}

// The caller owns the returned tree and must free it or hand it to an owner such as gs::Tree.
std::optional<git_tree*> tree_of(git_commit* commit) {
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit) < 0) return std::nullopt;
    return tree;
}

// Requires a commit whose tree can be loaded, since the tree is dereferenced without a check;
// read_commit_in tests that first. Failures in the diff only leave the change counts absent.
LinkCard card_of(git_repository* repo, git_commit* commit, const LinkRequest& req) {
    LinkCard c;
    c.kind = "commit";
    c.provider = std::string(provider_name(req.provider));
    c.source = "local";
    c.repo = req.owner + "/" + req.repo;
    // libgit2 returns a shared static buffer here, so the text is copied at once, before another
    // call can overwrite it.
    c.sha = std::string(git_oid_tostr_s(git_commit_id(commit)));

    gs::Tree tree(*tree_of(commit));
    gs::Tree parent_tree;
    // A merge is compared with its first parent only. A root commit has none, and the null parent
    // tree makes libgit2 compare with an empty tree, so each of its files counts as added.
    if (git_commit_parentcount(commit) > 0) {
        git_commit* parent = nullptr;
        if (git_commit_parent(&parent, commit, 0) == 0) {
            gs::Commit owned(parent);
            if (auto t = tree_of(parent)) parent_tree.reset(*t);
        }
    }
    git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_tree(&raw_diff, repo, parent_tree.get(), tree.get(), nullptr) == 0) {
        gs::Diff diff(raw_diff);
        // No rename detection is run, so a moved file counts as two deltas, one deletion and one
        // addition.
        const std::size_t deltas = git_diff_num_deltas(diff.get());
        c.files_changed = deltas;
        git_diff_stats* stats = nullptr;
        // Line counts require every changed file to be diffed, which is costly for large commits.
        // 300 deltas still get them; with 301 the card has only the file count.
        if (deltas <= kMaxStatDeltas && git_diff_get_stats(&stats, diff.get()) == 0) {
            c.additions = git_diff_stats_insertions(stats);
            c.deletions = git_diff_stats_deletions(stats);
            git_diff_stats_free(stats);
        }
    }
    const git_signature* who = git_commit_author(commit);
    if (who) {
        if (who->name && *who->name && common::is_valid_utf8(who->name))
            c.author = Author{"", who->name, std::nullopt, std::nullopt};
        // Git stores seconds and the card wants milliseconds: 1700000000 becomes 1700000000000.
        // The cast to 64 bits comes before the multiplication.
        c.created_at_ms = static_cast<std::int64_t>(who->when.time) * 1000;
    }
    const char* message = git_commit_message(commit);
    std::string_view text = message ? message : "";
    // Git does not guarantee UTF-8 messages, so invalid text gives an empty title.
    c.title = common::is_valid_utf8(text) ? card::first_line(text) : std::string();
    return c;
}

bool same_path(std::string_view a, std::string_view b) { return common::ascii_iequals(a, b); }

}  // namespace

// Drops user and port, leaving what can be compared with a web link. The authority "git@host:2222"
// gives host "host", and both "/team/app.git" and "team/app.git/" give path "team/app". A path
// without a slash lacks an owner or repository and is refused.
std::optional<RemoteAddress> split_remote(std::string_view url) {
    RemoteAddress out;
    std::string_view path;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = url.substr(scheme + 3);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
        // Searching from the right keeps an "@" inside the user part from being taken as the start
        // of the host.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        out.host = std::string(authority.substr(0, authority.find(':')));
    } else {
        // In the short form the first colon separates host and path, so there is no port to
        // remove.
        auto colon = url.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view host = url.substr(0, colon);
        path = url.substr(colon + 1);
        if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
        out.host = std::string(host);
    }
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    while (path.ends_with(".git")) path.remove_suffix(4);
    if (path.find('/') == std::string_view::npos) return std::nullopt;
    out.path = std::string(path);
    return out;
}

std::optional<LinkCard> read_commit_in(const std::string& folder, const LinkRequest& req) {
    auto checked = gs::code_repo::check_code_repo_path(folder);
    if (!checked) return std::nullopt;
    gs::ensure_libgit2();
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, checked->c_str()) < 0) return std::nullopt;
    // Owners are destroyed in reverse order, so declaring the repository first keeps it alive
    // until the remote, objects and commit below are freed.
    Repo repo(raw);
    const char* workdir = git_repository_workdir(repo.get());
    // A bare repository has no working directory and is not used.
    if (!workdir) return std::nullopt;
    std::error_code ec;
    // libgit2 reports the directory with a trailing slash; the canonical form removes it and
    // resolves links, so the comparison is between real locations. A working tree located
    // elsewhere is refused.
    auto work = std::filesystem::canonical(workdir, ec);
    if (ec || work != *checked) return std::nullopt;

    git_remote* raw_remote = nullptr;
    if (git_remote_lookup(&raw_remote, repo.get(), "origin") < 0) return std::nullopt;
    Remote remote(raw_remote);
    const char* url = git_remote_url(remote.get());
    if (!url || !common::is_valid_utf8(url)) return std::nullopt;
    auto address = split_remote(common::trim_unicode_space(url));
    if (!address) return std::nullopt;
    // The port is dropped on both sides, because a repository cloned over SSH usually has another
    // port than its web page.
    const std::string host = req.host.substr(0, req.host.find(':'));
    if (common::ascii_lower(address->host) != host) return std::nullopt;
    if (!same_path(address->path, req.owner + "/" + req.repo)) return std::nullopt;

    git_object* raw_object = nullptr;
    // An abbreviated id works if it is unique in this clone; an unknown or ambiguous one fails,
    // and the folder is passed over.
    if (git_revparse_single(&raw_object, repo.get(), req.sha.value_or("").c_str()) < 0) return std::nullopt;
    gs::Object object(raw_object);
    git_object* peeled = nullptr;
    // Follows an annotated tag to its commit and fails for a file or tree. The result is a
    // separate reference with its own owner, and the cast is valid because a commit was asked for.
    if (git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT) < 0) return std::nullopt;
    gs::Commit commit(reinterpret_cast<git_commit*>(peeled));
    // A trial load, freed at once, that establishes what card_of requires.
    if (auto tree = tree_of(commit.get())) git_tree_free(*tree);
    else return std::nullopt;
    return card_of(repo.get(), commit.get(), req);
}

// The first folder that gives a card wins, in record order, so later clones of the same repository
// are not opened.
std::optional<LinkCard> read_commit(framework::AppHandle& app, const LinkRequest& req) {
    for (const std::string& folder : candidate_folders(app))
        if (auto card = read_commit_in(folder, req)) return card;
    return std::nullopt;
}

}  // namespace quorvy::git_link_card::local
