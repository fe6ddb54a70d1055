// A mirror's commit history, of the whole folder or of one file, with the files
// each commit changed, and a file's text at a given commit.
#include <algorithm>

#include "common/text.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

// A copy counts as added because its source stays in place. Whatever is not named here, such as a
// type change, falls to "modified".
std::string delta_kind(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_COPIED:
        case GIT_DELTA_UNTRACKED: return "added";
        case GIT_DELTA_DELETED: return "deleted";
        default: return "modified";
    }
}

// Compares the commit with its first parent only, so a merge lists what it brought to that side.
Result<std::vector<ChangedFile>> files_of(git_repository* repo, git_commit* commit) {
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, commit); rc < 0) return std::unexpected(last_error(rc).text());
    Tree tree(raw_tree);
    // Stays null for a commit without a parent; libgit2 reads that as an empty tree, so every file
    // of a first commit is "added".
    Tree old_tree;
    git_commit* raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit, 0) == 0) {
        Commit parent(raw_parent);
        git_tree* raw_old = nullptr;
        if (int rc = git_commit_tree(&raw_old, parent.get()); rc < 0) return std::unexpected(last_error(rc).text());
        old_tree.reset(raw_old);
    }
    git_diff* raw_diff = nullptr;
    // No rename detection is run on the diff, so a moved file shows up twice: the old path as
    // deleted, the new one as added.
    if (int rc = git_diff_tree_to_tree(&raw_diff, repo, old_tree.get(), tree.get(), nullptr); rc < 0)
        return std::unexpected(last_error(rc).text());
    Diff diff(raw_diff);
    std::vector<ChangedFile> files;
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        const char* path = d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
        if (!path) continue;
        files.push_back({slashed(common::utf8_lossy(path)), delta_kind(d->status)});
    }
    // Sorted by bytes after the paths were converted, so "B.txt" comes before "a.txt". Paths that
    // became equal in the conversion keep the diff's order.
    std::stable_sort(files.begin(), files.end(), [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
    return files;
}

// Unlike paths, which are repaired, text that is missing or not UTF-8 is dropped whole, so the
// JSON gets valid strings only.
std::string utf8_or_empty(const char* text) {
    return text && common::is_valid_utf8(text) ? std::string(text) : std::string();
}

}  // namespace

// A first commit has "parent" as null rather than leaving the key out.
Json to_json(const CommitInfo& c) {
    Json out = Json::object();
    out["oid"] = c.oid;
    out["parent"] = c.parent ? Json(*c.parent) : Json(nullptr);
    out["time"] = c.time;
    out["message"] = c.message;
    out["author"] = c.author;
    Json files = Json::array();
    for (const ChangedFile& f : c.files) files.push_back(to_json(f));
    out["files"] = std::move(files);
    return out;
}

// A folder that does not open as a repository, or one without commits yet, answers an empty list
// and not an error. The path is checked only after the opening, so an unsafe path is reported only
// for a folder that opens.
Result<std::vector<CommitInfo>> git_history(framework::AppHandle& app, const std::string& repo_path,
                                            const Opt& path, std::optional<std::uint64_t> limit) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    // Declared after folder, so the mutex is unlocked before the pointer that keeps it alive goes
    // away.
    std::lock_guard held(*folder);
    ensure_libgit2();
    std::vector<CommitInfo> out;
    git_repository* raw = nullptr;
    // Opened directly and not through open_repo, which would write core.symlinks to the
    // configuration; reading history leaves it untouched.
    if (git_repository_open(&raw, repo_path.c_str()) < 0) return out;
    Repo repo(raw);
    std::optional<std::string> filter;
    if (path) {
        auto safe = safe_rel(*path);
        if (!safe) return std::unexpected(safe.error());
        filter = slashed(*safe);
    }
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo.get()) < 0) return out;
    Reference head(raw_head);
    // Points into head, which must therefore live until the push below has taken the id.
    const git_oid* start = git_reference_target(head.get());
    if (!start) return out;
    git_revwalk* raw_walk = nullptr;
    if (int rc = git_revwalk_new(&raw_walk, repo.get()); rc < 0) return std::unexpected(last_error(rc).text());
    Revwalk walk(raw_walk);
    // Children come before their parents even when clocks were wrong; time orders the rest.
    if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc < 0)
        return std::unexpected(last_error(rc).text());
    if (int rc = git_revwalk_push(walk.get(), start); rc < 0) return std::unexpected(last_error(rc).text());
    // No limit gives 100, 0 gives 1 and 9000 gives 500. It bounds the commits kept, not those
    // walked: with a path filter the loop may diff the whole history to find a few.
    const std::uint64_t wanted = std::clamp<std::uint64_t>(limit.value_or(100), 1, 500);
    git_oid id{};
    while (out.size() < wanted) {
        const int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return std::unexpected(last_error(rc).text());
        git_commit* raw_commit = nullptr;
        if (int lrc = git_commit_lookup(&raw_commit, repo.get(), &id); lrc < 0)
            return std::unexpected(last_error(lrc).text());
        Commit commit(raw_commit);
        auto files = files_of(repo.get(), commit.get());
        if (!files) return std::unexpected(files.error());
        // Only the exact path matches: "docs" does not find "docs/a.md", and the history before a
        // rename is not followed.
        if (filter && std::none_of(files->begin(), files->end(), [&](const ChangedFile& f) { return f.path == *filter; }))
            continue;
        CommitInfo info;
        info.oid = oid_hex(id);
        // The same parent files_of compared with, so the listed files are the changes from this id
        // to oid.
        if (const git_oid* parent = git_commit_parent_id(commit.get(), 0)) info.parent = oid_hex(*parent);
        info.time = static_cast<std::int64_t>(git_commit_time(commit.get()));
        // Only the summary is kept, not the body of the message.
        info.message = utf8_or_empty(git_commit_summary(commit.get()));
        const git_signature* author = git_commit_author(commit.get());
        info.author = utf8_or_empty(author ? author->name : nullptr);
        info.files = std::move(*files);
        out.push_back(std::move(info));
    }
    return out;
}

// Answers no value when the path is not in that commit's tree. A folder that does not open is an
// error here, unlike in git_history.
Result<std::optional<std::string>> git_file_at(framework::AppHandle& app, const std::string& repo_path,
                                               const std::string& oid, const std::string& path) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (int rc = git_repository_open(&raw, repo_path.c_str()); rc < 0)
        return std::unexpected("Failed to open git repo: " + last_error(rc).text());
    Repo repo(raw);
    auto safe = safe_rel(path);
    if (!safe) return std::unexpected(safe.error());
    const std::string rel = slashed(*safe);
    const std::string_view id_text = common::trim_unicode_space(oid);
    git_oid id{};
    // libgit2 fills up a shortened id with zeros and the lookup below then wants exactly that id,
    // so callers must pass the full one. The error repeats the text as given, untrimmed.
    if (id_text.empty() || git_oid_fromstrn(&id, id_text.data(), id_text.size()) < 0)
        return std::unexpected("Not a commit id: " + oid);
    git_commit* raw_commit = nullptr;
    if (int rc = git_commit_lookup(&raw_commit, repo.get(), &id); rc < 0) return std::unexpected(last_error(rc).text());
    Commit commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, commit.get()); rc < 0) return std::unexpected(last_error(rc).text());
    Tree tree(raw_tree);
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), rel.c_str()) < 0) return std::nullopt;
    TreeEntry entry(raw_entry);
    git_blob* raw_blob = nullptr;
    // A path that names a folder is found in the tree but is no blob, so it ends here as an error.
    if (int rc = git_blob_lookup(&raw_blob, repo.get(), git_tree_entry_id(entry.get())); rc < 0)
        return std::unexpected(last_error(rc).text());
    Blob blob(raw_blob);
    // Taken by size and not up to a zero byte, so content with zero bytes is not cut short. The
    // text is built before the blob that owns the bytes is freed.
    return common::utf8_lossy(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                               static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
}

}  // namespace quorvy::git_sync
