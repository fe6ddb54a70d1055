// What changed in a mirror's working folder, a file's committed text at HEAD,
// and the changes with their texts before and after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

// Splits at both kinds of slash and keeps empty parts: "a//b" gives "a", "" and "b", and an empty
// path gives one empty part. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The index runs one past the end so that the last part, which no slash closes, is pushed too.
    // The size test stands first because path[i] must not be read there.
    for (std::size_t i = 0; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

void sort_by_path(std::vector<ChangedFile>& files) {
    // Paths compare byte by byte, so "B" comes before "a"; entries with equal paths keep the order
    // the status list gave them.
    std::stable_sort(files.begin(), files.end(), [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
}

// None when HEAD can't be resolved, as in a repository without a commit yet. Callers take that as
// "no committed text" and not as a failure.
std::optional<Tree> head_tree(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return std::nullopt;
    Reference head(raw);
    git_object* tree = nullptr;
    // Peeling follows HEAD through its commit to the root tree, so a branch and a detached HEAD
    // work alike.
    if (git_reference_peel(&tree, head.get(), GIT_OBJECT_TREE) < 0) return std::nullopt;
    return Tree(reinterpret_cast<git_tree*>(tree));
}

// The blob's text at the path; no entry answers none.
Result<std::optional<std::string>> blob_text_at(git_repository* repo, git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    // The lookup walks nested folders itself, so the path must be relative to the root and use
    // forward slashes.
    if (git_tree_entry_bypath(&raw, tree, path.c_str()) < 0) return std::nullopt;
    TreeEntry entry(raw);
    git_blob* raw_blob = nullptr;
    // An entry that is no blob, such as a folder, fails here and answers an error, while a path
    // not in the tree has already answered none.
    if (int rc = git_blob_lookup(&raw_blob, repo, git_tree_entry_id(entry.get())); rc < 0)
        return std::unexpected(last_error(rc).text());
    Blob blob(raw_blob);
    // The view takes its length from the blob's size, since the content has no closing zero and
    // may hold zeros of its own. The text is made before the blob's handle goes out of scope.
    return common::utf8_lossy(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                               static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
}

// The checks of safe_rel run first and their refusal is passed on unchanged; an accepted path goes
// through slashed to match the form git's trees use.
Result<std::string> checked_path(const std::string& path) {
    auto safe = safe_rel(path);
    if (!safe) return std::unexpected(safe.error());
    return slashed(*safe);
}

// Unlike blob_text_at, any obstacle answers none: no entry, an entry that is not a blob, a failed
// lookup or a text over the limit. One odd file therefore can't fail the whole list in
// git_changes_read.
std::optional<std::string> capped_blob_text(git_repository* repo, git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, path.c_str()) < 0) return std::nullopt;
    TreeEntry entry(raw);
    // A submodule's entry is a commit and a folder's is a tree; neither has text to show.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
    git_blob* raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, repo, git_tree_entry_id(entry.get())) < 0) return std::nullopt;
    Blob blob(raw_blob);
    const auto size = static_cast<std::uint64_t>(git_blob_rawsize(blob.get()));
    // A blob of exactly kMaxChangedText bytes still passes.
    if (size > kMaxChangedText) return std::nullopt;
    return common::utf8_lossy(
        std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())), static_cast<std::size_t>(size)));
}

// A regular file's text, never through a symbolic link in the file's place.
std::optional<std::string> capped_file_text(const std::string& file) {
    auto bytes = fs_guard::read_regular_file(file, kMaxChangedText, O_NOFOLLOW);
    if (!bytes) return std::nullopt;
    return common::utf8_lossy(*bytes);
}

}  // namespace

Json to_json(const ChangedFile& f) {
    Json out = Json::object();
    out["path"] = f.path;
    out["kind"] = f.kind;
    return out;
}

Json to_json(const ChangedText& t) {
    Json out = Json::object();
    out["path"] = t.path;
    out["kind"] = t.kind;
    // Null means there is no text to show, because the side doesn't exist, is too large or wasn't
    // read; an empty string means the file is there and empty.
    out["before"] = t.before ? Json(*t.before) : Json(nullptr);
    out["after"] = t.after ? Json(*t.after) : Json(nullptr);
    return out;
}

// Judges the text alone and never touches the disk. The result is trimmed but keeps its separators
// as they were, so callers here pass it through slashed before use.
Result<std::string> safe_rel(std::string_view path) {
    const std::string_view trimmed = common::trim_unicode_space(path);
    // The message quotes the path as given, before trimming.
    const auto refuse = [&] { return std::unexpected("Not a file inside the repository: " + std::string(path)); };
    if (trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '\\') return refuse();
    // This stops drive forms such as "C:\x" or "C:x", and also refuses a plain file name with a
    // colon in it.
    if (trimmed.find(':') != std::string_view::npos) return refuse();
    // Whole parts are compared, so "a/../b" is refused while "a..b" passes.
    for (std::string_view part : components(trimmed))
        if (part == "..") return refuse();
    return std::string(trimmed);
}

// With write_index set, libgit2 may save refreshed file times to the index, so the caller must
// then hold the folder's lock. Without it the index file is left as it is.
Result<std::vector<ChangedFile>> changes_of_with(git_repository* repo, bool write_index) {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    // Recursing lists the files inside a new folder one by one, where the default would give a
    // single entry for the folder.
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    if (write_index) options.flags |= GIT_STATUS_OPT_UPDATE_INDEX;
    git_status_list* raw = nullptr;
    if (int rc = git_status_list_new(&raw, repo, &options); rc < 0) return std::unexpected(last_error(rc).text());
    StatusList list(raw);
    std::vector<ChangedFile> out;
    const std::size_t count = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        if (!e || (e->status & GIT_STATUS_IGNORED)) continue;
        // A file changed both in the index and in the working folder has two deltas; one is
        // enough, as only the path is taken from it.
        const git_diff_delta* delta = e->head_to_index ? e->head_to_index : e->index_to_workdir;
        if (!delta) continue;
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        // A path that isn't valid UTF-8 is left out of the list altogether.
        if (!path || !common::is_valid_utf8(path)) continue;
        // The kind for whatever is neither added nor deleted, a change of type included.
        std::string kind = "modified";
        // New wins over deleted: a file staged as new and then removed from disk carries both
        // flags and is "added". No rename detection is asked for, so a rename shows as one deleted
        // and one added path.
        if (e->status & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW))
            kind = "added";
        else if (e->status & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED))
            kind = "deleted";
        out.push_back({slashed(path), std::move(kind)});
    }
    sort_by_path(out);
    return out;
}

Result<std::vector<ChangedFile>> git_changes(framework::AppHandle& app, const std::string& repo_path) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    // Declared before the guard below, so the lock is released before this handle to it goes.
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    ensure_libgit2();
    git_repository* raw = nullptr;
    // A folder that can't be opened as a repository has no changes to list, so the answer is an
    // empty list and not an error.
    if (git_repository_open(&raw, repo_path.c_str()) < 0) return std::vector<ChangedFile>{};
    Repo repo(raw);
    return changes_of_with(repo.get(), false);
}

Result<std::optional<std::string>> git_file_at_head(framework::AppHandle& app, const std::string& repo_path,
                                                    const std::string& path) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (int rc = git_repository_open(&raw, repo_path.c_str()); rc < 0)
        return std::unexpected("Failed to open git repo: " + last_error(rc).text());
    Repo repo(raw);
    auto rel = checked_path(path);
    if (!rel) return std::unexpected(rel.error());
    auto tree = head_tree(repo.get());
    // Before the first commit no file has a committed text, which is an answer and not an error.
    if (!tree) return std::nullopt;
    return blob_text_at(repo.get(), tree->get(), *rel);
}

Result<std::vector<ChangedText>> git_changes_read(framework::AppHandle& app, const std::string& repo_path,
                                                  std::uint64_t max_read, const Opt& skip_prefix) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, repo_path.c_str()) < 0) return std::vector<ChangedText>{};
    Repo repo(raw);
    // Never waits: while another operation holds the folder, read without writing the index.
    auto folder = repo_lock(repo_path);
    std::unique_lock held(*folder, std::try_to_lock);
    const char* workdir = git_repository_workdir(repo.get());
    if (!workdir) return std::unexpected(std::string(kNoWorkingFolder));
    auto listed = changes_of_with(repo.get(), held.owns_lock());
    // A failure while allowed to write the index may come from the writing itself, so the listing
    // is tried once more read-only. Without the lock the first try was already read-only.
    if (!listed && held.owns_lock()) listed = changes_of_with(repo.get(), false);
    if (!listed) return std::unexpected(listed.error());
    auto tree = head_tree(repo.get());
    std::vector<ChangedText> out;
    // Counts places in the sorted list, not texts read. With max_read 2 and the first of three
    // files skipped by its prefix, just the second is read.
    std::uint64_t position = 0;
    for (const ChangedFile& f : *listed) {
        // Both texts start as none and the entry is pushed whatever happens next, so the list
        // stays complete even where the limit, the prefix or safe_rel prevents reading.
        ChangedText entry{f.path, f.kind, std::nullopt, std::nullopt};
        auto safe = safe_rel(f.path);
        const bool skipped = skip_prefix && f.path.starts_with(*skip_prefix);
        if (position < max_read && !skipped && safe) {
            const std::string rel = slashed(*safe);
            // An added file has no earlier text and a deleted one no later text; a modified file
            // gets both.
            if (f.kind != "added" && tree) entry.before = capped_blob_text(repo.get(), tree->get(), rel);
            // libgit2 ends the working folder's path with a slash, so the relative path can be
            // appended directly.
            if (f.kind != "deleted") entry.after = capped_file_text(std::string(workdir) + rel);
        }
        out.push_back(std::move(entry));
        ++position;
    }
    return out;
}

}  // namespace quorvy::git_sync
