// Bringing a fetched remote branch into a mirror folder: up to date, a
// fast-forward, a merge commit, or conflicts left for git_resolve to settle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/text.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

namespace fs = std::filesystem;

// Takes an errno value the caller has already saved; ENOENT on Linux gives "No such file or
// directory (os error 2)".
std::string os_error(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Makes the working files match the commit HEAD names, overwriting local differences. The callers
// must therefore move HEAD first: run earlier, it would write out the old commit again.
Result<void> checkout_head_forced(git_repository* repo) {
    git_checkout_options checkout;
    git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (int rc = git_checkout_head(repo, &checkout); rc < 0) return std::unexpected(last_error(rc).text());
    return {};
}

// The incoming commit's files within the checkout bound, before anything moves.
Result<void> check_incoming(git_repository* repo, const git_oid& commit) {
    // The blobs hang off the commit's tree, so the id is first turned into an object. Both callers
    // do this before touching a reference or the working folder, so a refusal here leaves the
    // mirror as it was.
    git_object* raw = nullptr;
    if (int rc = git_object_lookup(&raw, repo, &commit, GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(last_error(rc).text());
    Object incoming(raw);
    return check_blob_sizes(repo, incoming.get());
}

Result<MergeResult> fast_forward(git_repository* repo, const std::string& branch, const git_oid& target) {
    if (auto ok = check_incoming(repo, target); !ok) return std::unexpected(ok.error());
    const std::string name = "refs/heads/" + branch;
    git_reference* raw = nullptr;
    git_reference* moved = nullptr;
    // With an unborn HEAD the branch may have no reference yet, so a failed lookup leads to
    // creating it. The 1 passed to git_reference_create is its force flag.
    if (git_reference_lookup(&raw, repo, name.c_str()) == 0) {
        Reference existing(raw);
        if (int rc = git_reference_set_target(&moved, existing.get(), &target, "fast-forward"); rc < 0)
            return std::unexpected(last_error(rc).text());
    } else if (int rc = git_reference_create(&moved, repo, name.c_str(), &target, 1, "create"); rc < 0) {
        return std::unexpected(last_error(rc).text());
    }
    Reference keep(moved);
    // HEAD must name the branch before the checkout, which reads the commit through HEAD. It ends
    // up on this branch even if it named another one before.
    if (int rc = git_repository_set_head(repo, name.c_str()); rc < 0) return std::unexpected(last_error(rc).text());
    if (auto ok = checkout_head_forced(repo); !ok) return std::unexpected(ok.error());
    return MergeResult{"fast_forward", {}, oid_hex(target)};
}

Result<MergeResult> merge_commit(git_repository* repo, git_annotated_commit* theirs, const git_oid& fetched,
                                 const std::string& remote, const std::string& branch, const Opt& author_name,
                                 const Opt& author_email) {
    // Checked before the merge, whose file merges read whole blobs too.
    if (auto ok = check_incoming(repo, fetched); !ok) return std::unexpected(ok.error());
    const git_annotated_commit* heads[] = {theirs};
    // git_merge writes its result into the index and the working folder and marks the repository
    // as merging, but makes no commit. HEAD stays where it was until git_commit_create below.
    if (int rc = git_merge(repo, heads, 1, nullptr, nullptr); rc < 0)
        return std::unexpected("merge failed: " + last_error(rc).text());
    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, repo); rc < 0) return std::unexpected(last_error(rc).text());
    Index index(raw_index);
    // Conflicts are a normal result, not an error. The function returns without cleaning up, so
    // the conflict entries in the index are still there for git_resolve to read. A tree could not
    // be written from this index anyway, as libgit2 refuses one with conflicts.
    if (git_index_has_conflicts(index.get())) {
        auto paths = collect_conflict_paths(index.get());
        if (!paths) return std::unexpected(paths.error());
        std::sort(paths->begin(), paths->end());
        // std::unique only drops neighbours that are equal, hence the sort before it: b, a, b
        // becomes a, b, b and then a, b. Equal paths can arise because different raw names may
        // look the same once slashes are normalised.
        paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
        return MergeResult{"conflicts", std::move(*paths), std::nullopt};
    }
    auto identity = signature(author_name.value_or(""), author_email.value_or(""));
    if (!identity) return std::unexpected(identity.error());
    git_oid tree_id{};
    if (int rc = git_index_write_tree(&tree_id, index.get()); rc < 0) return std::unexpected(last_error(rc).text());
    git_tree* raw_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) return std::unexpected(last_error(rc).text());
    Tree tree(raw_tree);
    auto ours = peel_head(repo);
    if (!ours) return std::unexpected(ours.error());
    git_commit* raw_theirs = nullptr;
    if (int rc = git_commit_lookup(&raw_theirs, repo, &fetched); rc < 0) return std::unexpected(last_error(rc).text());
    Commit their_commit(raw_theirs);
    // Our commit must come first: git_commit_create updates HEAD only if the first parent is its
    // current tip. It also makes the mirror's own history the first-parent line.
    const git_commit* parents[] = {ours->get(), their_commit.get()};
    const std::string message = std::string(kMergeMessagePrefix) + remote + "/" + branch + "'";
    git_oid commit_id{};
    if (int rc = git_commit_create(&commit_id, repo, "HEAD", identity->get(), identity->get(), nullptr,
                                   message.c_str(), tree.get(), 2, parents);
        rc < 0)
        return std::unexpected(last_error(rc).text());
    if (auto ok = checkout_head_forced(repo); !ok) return std::unexpected(ok.error());
    // Ends the merging state that git_merge set. Left in place, the repository would go on
    // reporting an unfinished merge although the commit exists.
    if (int rc = git_repository_state_cleanup(repo); rc < 0) return std::unexpected(last_error(rc).text());
    return MergeResult{"merged", {}, oid_hex(commit_id)};
}

// A conflict path comes from the merged trees, so from the remote: it must name
// a file inside the working folder, outside the git folder, and reach it
// without passing a symbolic link.
Result<void> check_writable(const fs::path& workdir, const Conflict& conflict) {
    const std::string refused = "Not a file inside the repository: " + conflict.path;
    if (!safe_rel(conflict.raw)) return std::unexpected(refused);
    std::vector<std::string> parts;
    std::string part;
    // The added slash flushes the last part, so no extra step is needed after the loop.
    // "docs/./a.txt" gives docs and a.txt. A backslash separates too, so a name like
    // "x\.git\config" is seen to contain a .git part, which the case-insensitive test below
    // refuses.
    for (char c : conflict.raw + "/") {
        if (c == '/' || c == '\\') {
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (parts.empty()) return std::unexpected(refused);
    for (const std::string& p : parts)
        if (common::ascii_lower(p) == ".git") return std::unexpected(refused);
    fs::path at = workdir;
    // Walks the parent folders and leaves out the last part: for a/b/c.txt it looks at a and then
    // a/b. lstat does not follow links, so a link to a folder is not a directory here and is
    // refused. The file's own place is dealt with in write_plain.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= parts[i];
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) break;  // missing folders are created below
        if (!S_ISDIR(st.st_mode)) return std::unexpected(refused);
    }
    return {};
}

// Writes the bytes as a plain file; a symbolic link in the file's place is replaced, never followed.
Result<void> write_plain(const fs::path& file, const void* data, std::size_t size) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    struct stat st {};
    // Only a link is unlinked; a plain file is kept and overwritten below. Should a link appear
    // again before the open, O_NOFOLLOW makes that open fail instead of writing through it.
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(file.c_str()) != 0)
        return std::unexpected(os_error(errno));
    // Non-blocking, so a FIFO in the file's place fails at once instead of
    // waiting for a reader; anything but a plain file is refused before the
    // truncation could touch it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    // ENXIO: a FIFO without a reader, or a device without its driver.
    if (fd < 0 && errno == ENXIO) return std::unexpected("not a regular file: " + file.string());
    if (fd < 0) return std::unexpected(os_error(errno));
    // The tests run left to right, so ftruncate is reached only for a regular file; that is why
    // the open has no O_TRUNC.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        // A wrong file type sets no errno, so EINVAL stands in for it. The value is taken before
        // close, which may overwrite errno.
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return std::unexpected(err == EINVAL ? std::string("not a regular file: ") + file.string() : os_error(err));
    }
    const char* p = static_cast<const char*>(data);
    // write may take fewer bytes than offered: with 10 left and 4 taken, the next round offers the
    // remaining 6. An interrupted call is repeated unchanged. With size 0 the loop is skipped and
    // the file stays empty.
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace

Result<ConflictResolution> read_conflict_resolution(const Json& value) {
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct ConflictResolution"));
    ConflictResolution r;
    if (auto ok = common::read_fields(value, common::field_into("path", r.path), common::field_into("side", r.side));
        !ok)
        return std::unexpected(ok.error());
    return r;
}

Json to_json(const MergeResult& r) {
    Json out = Json::object();
    out["status"] = r.status;
    out["conflicts"] = r.conflicts;
    // "commit" is present in every answer. It is null for "up_to_date" and "conflicts", where no
    // commit was made or moved to, and holds the id for "fast_forward" and "merged".
    out["commit"] = r.commit ? Json(*r.commit) : Json(nullptr);
    return out;
}

// git_resolve matches the caller's paths against conflict paths by text, so both go through here;
// "a\b" and "a/b" then name the same entry.
std::string slashed(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Fails when HEAD has no commit yet. merge_commit passes that on as an error, while git_resolve
// takes it to mean a commit without parents. The cast is valid because the peel asked for a commit
// object.
Result<Commit> peel_head(git_repository* repo) {
    git_reference* raw = nullptr;
    if (int rc = git_repository_head(&raw, repo); rc < 0) return std::unexpected(last_error(rc).text());
    Reference head(raw);
    git_object* peeled = nullptr;
    if (int rc = git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(last_error(rc).text());
    return Commit(reinterpret_cast<git_commit*>(peeled));
}

// Collects the conflicts into values of their own before anyone acts on them. git_resolve removes
// and adds index entries as it goes, which must not happen under a running iterator.
Result<std::vector<Conflict>> read_conflicts(git_index* index) {
    git_index_conflict_iterator* raw = nullptr;
    if (int rc = git_index_conflict_iterator_new(&raw, index); rc < 0) return std::unexpected(last_error(rc).text());
    ConflictIterator it(raw);
    std::vector<Conflict> out;
    for (;;) {
        const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
        const int rc = git_index_conflict_next(&ancestor, &ours, &theirs, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return std::unexpected(last_error(rc).text());
        // A side that deleted the file has no entry, so the name comes from whichever exists: for
        // a file deleted here and changed on the remote, ours is null and theirs names it.
        const git_index_entry* named = ours ? ours : theirs ? theirs : ancestor;
        if (!named || !named->path) continue;
        Conflict c;
        c.raw = named->path;
        // Two forms of the name are kept: raw has the exact bytes, used for the file and the
        // index, while path is readable text for messages, answers and matching.
        c.path = slashed(common::utf8_lossy(c.raw));
        // The entry's path points into memory the index owns, which may be gone after the index
        // changes. The copy clears it, so only c.raw can be used as the name; the id stays usable.
        if (ours) (c.ours = *ours)->path = nullptr;
        if (theirs) (c.theirs = *theirs)->path = nullptr;
        out.push_back(std::move(c));
    }
    return out;
}

Result<std::vector<std::string>> collect_conflict_paths(git_index* index) {
    auto conflicts = read_conflicts(index);
    if (!conflicts) return std::unexpected(conflicts.error());
    std::vector<std::string> out;
    for (const Conflict& c : *conflicts) out.push_back(c.path);
    return out;
}

Result<MergeResult> git_merge_remote(framework::AppHandle& app, const std::string& repo_path, const Opt& token,
                                     const Opt& username, const Opt& vault_item_id, const Opt& remote_name,
                                     const Opt& branch_name, const Opt& author_name, const Opt& author_email) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    const std::string remote = or_default(remote_name, "origin");
    const std::string branch = or_default(branch_name, "main");
    if (auto fetched = fetch_into(app, repo->get(), token, username, vault_item_id, remote, branch); !fetched)
        return std::unexpected(fetched.error());
    git_oid fetched{};
    const std::string tracking = "refs/remotes/" + remote + "/" + branch;
    // The fetch worked but left no tracking reference for this branch, so there is nothing to
    // merge and the answer is the same as for no new commits.
    if (git_reference_name_to_id(&fetched, repo->get(), tracking.c_str()) < 0)
        return MergeResult{"up_to_date", {}, std::nullopt};
    git_annotated_commit* raw = nullptr;
    if (int rc = git_annotated_commit_lookup(&raw, repo->get(), &fetched); rc < 0)
        return std::unexpected(last_error(rc).text());
    AnnotatedCommit theirs(raw);
    git_merge_analysis_t analysis{};
    git_merge_preference_t preference{};
    const git_annotated_commit* heads[] = {theirs.get()};
    if (int rc = git_merge_analysis(&analysis, &preference, repo->get(), heads, 1); rc < 0)
        return std::unexpected(last_error(rc).text());
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return MergeResult{"up_to_date", {}, std::nullopt};
    // The analysis is a set of flags, and libgit2 sets the one for a normal merge along with the
    // fast-forward one. The fast-forward must therefore be tested before falling through to a
    // merge commit.
    if (analysis & (GIT_MERGE_ANALYSIS_FASTFORWARD | GIT_MERGE_ANALYSIS_UNBORN))
        return fast_forward(repo->get(), branch, fetched);
    return merge_commit(repo->get(), theirs.get(), fetched, remote, branch, author_name, author_email);
}

// Finishes a merge that git_merge_remote left with conflicts. It does not fetch: the second parent
// comes from the tracking reference stored by an earlier fetch, so remote and branch should be the
// ones that merge was given.
Result<std::string> git_resolve(framework::AppHandle& app, const std::string& repo_path,
                                const std::vector<ConflictResolution>& resolutions, const Opt& remote_name,
                                const Opt& branch_name, const Opt& author_name, const Opt& author_email) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    const std::string remote = or_default(remote_name, "origin");
    const std::string branch = or_default(branch_name, "main");
    std::map<std::string, std::string> sides;
    // If a path is listed twice, the later entry wins. The side is lower-cased, so "Local" and
    // "local" mean the same.
    for (const ConflictResolution& r : resolutions) sides[slashed(r.path)] = common::ascii_lower(r.side);

    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, repo->get()); rc < 0) return std::unexpected(last_error(rc).text());
    Index index(raw_index);
    const char* workdir_text = git_repository_workdir(repo->get());
    if (!workdir_text) return std::unexpected(std::string(kNoWorkdir));
    const fs::path workdir(workdir_text);
    auto conflicts = read_conflicts(index.get());
    if (!conflicts) return std::unexpected(conflicts.error());
    // Every path is checked before the first file is touched.
    for (const Conflict& c : *conflicts)
        if (auto ok = check_writable(workdir, c); !ok) return std::unexpected(ok.error());

    for (const Conflict& c : *conflicts) {
        auto side = sides.find(c.path);
        // Only "local" selects our version. A conflict without a resolution, or with any other
        // word, takes the remote's.
        const bool local = side != sides.end() && side->second == "local";
        const std::optional<git_index_entry>& chosen = local ? c.ours : c.theirs;
        const fs::path file = workdir / c.raw;
        // The chosen side has no entry, so it deleted the file. The file goes from the folder, and
        // removing it from the index also clears its conflict entries.
        if (!chosen) {
            std::error_code ec;
            fs::remove(file, ec);
            (void)git_index_remove_bypath(index.get(), c.raw.c_str());
            continue;
        }
        git_blob* raw_blob = nullptr;
        if (int rc = git_blob_lookup(&raw_blob, repo->get(), &chosen->id); rc < 0)
            return std::unexpected(last_error(rc).text());
        Blob blob(raw_blob);
        if (auto ok = write_plain(file, git_blob_rawcontent(blob.get()), static_cast<std::size_t>(git_blob_rawsize(blob.get())));
            !ok)
            return std::unexpected(ok.error());
        // Reads the file back from the working folder, so it must follow write_plain. Adding the
        // path also clears its conflict, without which no tree could be written below.
        if (int rc = git_index_add_bypath(index.get(), c.raw.c_str()); rc < 0)
            return std::unexpected(last_error(rc).text());
    }
    if (int rc = git_index_write(index.get()); rc < 0) return std::unexpected(last_error(rc).text());
    git_oid tree_id{};
    if (int rc = git_index_write_tree(&tree_id, index.get()); rc < 0) return std::unexpected(last_error(rc).text());
    git_tree* raw_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_tree, repo->get(), &tree_id); rc < 0)
        return std::unexpected(last_error(rc).text());
    Tree tree(raw_tree);
    auto identity = signature(author_name.value_or(""), author_email.value_or(""));
    if (!identity) return std::unexpected(identity.error());

    std::vector<Commit> parents;
    // An unborn HEAD gives no parents, so a root commit results. With a HEAD the tracked remote
    // commit is added after it if it can be found, which gives a merge commit; otherwise there is
    // one parent. HEAD's commit has to be first for git_commit_create to update HEAD.
    if (auto head = peel_head(repo->get())) parents.push_back(std::move(*head));
    git_oid tracking{};
    git_commit* raw_tracking = nullptr;
    if (!parents.empty() &&
        git_reference_name_to_id(&tracking, repo->get(), ("refs/remotes/" + remote + "/" + branch).c_str()) == 0 &&
        git_commit_lookup(&raw_tracking, repo->get(), &tracking) == 0)
        parents.emplace_back(raw_tracking);
    std::vector<const git_commit*> parent_ptrs;
    for (const Commit& p : parents) parent_ptrs.push_back(p.get());
    git_oid commit_id{};
    if (int rc = git_commit_create(&commit_id, repo->get(), "HEAD", identity->get(), identity->get(), nullptr,
                                   std::string(kResolveMessage).c_str(), tree.get(), parent_ptrs.size(),
                                   parent_ptrs.empty() ? nullptr : parent_ptrs.data());
        rc < 0)
        return std::unexpected(last_error(rc).text());
    if (int rc = git_repository_state_cleanup(repo->get()); rc < 0) return std::unexpected(last_error(rc).text());
    return oid_hex(commit_id);
}

}  // namespace quorvy::git_sync
