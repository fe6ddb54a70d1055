// Turn snapshots: the working tree written as a tree object through an index
// of its own, and the files that changed between two of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "agent_code/agent_code.hpp"
#include "agent_code/worktree/git.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::snapshot {

namespace fs = std::filesystem;
using worktree::git_text;

namespace {

// The clock is read at offers 256, 512 and so on, so the time limit can be passed by up to 255
// further paths before it is noticed.
constexpr std::size_t kClockEvery = 256;

// State that write_snapshot hands to offer through libgit2's void pointer. The time allowance
// starts when the object is built, and too_many stands for either limit, paths or time.
struct AddFilter {
    std::string workdir;
    std::size_t offered = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool too_many = false;
};

// Called by git_index_add_all for each path it is about to add: 0 adds it, a positive value skips
// it and a negative one stops the whole run.
int offer(const char* path, const char*, void* payload) {
    auto& f = *static_cast<AddFilter*>(payload);
    // Counted before the test, so exactly kMaxPaths paths pass and the next one stops the run.
    // Skipped paths count too.
    if (++f.offered > kMaxPaths) {
        f.too_many = true;
        return -1;
    }
    if (f.offered % kClockEvery == 0 && std::chrono::steady_clock::now() - f.started > kAddTime) {
        f.too_many = true;
        return -1;
    }
    // libgit2 ends the work folder's name with a slash and gives path relative to it, so plain
    // joining is enough.
    const std::string full = f.workdir + path;
    // One lstat for a path that is no link: its metadata is then what stat would give.
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode)) {
        // From here st describes the link's target. A dangling link is still added, as a link.
        if (::stat(full.c_str(), &st) != 0) return 0;
        // A linked dependency folder is not hashed.
        if (S_ISDIR(st.st_mode)) return 1;
    }
    // For a link this is the target's size, so a link to an oversized file is skipped as well.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return 1;
    return 0;
}

// The temporary index: a copy of the repository's own when libgit2 can read it, else empty.
Result<worktree::Index> temporary_index(git_repository* repo, const fs::path& file) {
    std::error_code ec;
    // For a linked worktree git_repository_path is its own git folder, so this is that worktree's
    // index. The copy may fail, as when there is no index yet: opening a missing file gives an
    // empty index.
    const fs::path own = fs::path(git_repository_path(repo)) / "index";
    (void)fs_guard::copy_regular_file(own, file);
    git_index* raw = nullptr;
    if (git_index_open(&raw, file.c_str()) == 0) return worktree::Index(raw);
    // Split or sparse indexes carry extensions libgit2 cannot read.
    fs::remove(file, ec);
    if (int rc = git_index_open(&raw, file.c_str()); rc < 0) return std::unexpected(git_text(rc));
    return worktree::Index(raw);
}

// The real index file is never written: the temporary one replaces it only in this open repository
// handle. The blobs and the tree do go into the repository's object store, and the returned hex id
// is the only handle to them, as no reference is made.
Result<std::string> write_snapshot(git_repository* repo, const fs::path& file) {
    auto index = temporary_index(repo, file);
    if (!index) return std::unexpected(index.error());
    // An index opened by file belongs to no repository; attaching it gives add_all a work folder
    // and write_tree an object store.
    if (int rc = git_repository_set_index(repo, index->get()); rc < 0) return std::unexpected(git_text(rc));
    char star[] = "*";
    char* patterns[] = {star};
    const git_strarray spec{patterns, 1};
    AddFilter filter{git_repository_workdir(repo)};
    // The default flag honours the ignore rules, so ignored files that are not yet tracked stay
    // out of the snapshot.
    const int added = git_index_add_all(index->get(), &spec, GIT_INDEX_ADD_DEFAULT, offer, &filter);
    // Tested before added, because a stop by offer also makes added negative and would otherwise
    // surface as a general git error.
    if (filter.too_many) return std::unexpected(std::string(kTooManyFiles));
    if (added < 0) return std::unexpected(git_text(added));
    // Goes over the entries the index already holds, refreshing them and dropping those whose
    // files are gone, so deletions reach the tree. It has no callback, so offer's limits do not
    // apply here.
    if (int rc = git_index_update_all(index->get(), &spec, nullptr, nullptr); rc < 0)
        return std::unexpected(git_text(rc));
    git_oid tree{};
    if (int rc = git_index_write_tree(&tree, index->get()); rc < 0) return std::unexpected(git_text(rc));
    return worktree::oid_hex(tree);
}

// Every failure gives the same kUnknownSnapshot: a malformed id, an object no longer in the store,
// or an id of something other than a tree.
Result<worktree::Tree> tree_of(git_repository* repo, std::string_view id) {
    const auto unknown = [] { return std::unexpected(std::string(kUnknownSnapshot)); };
    // Only a full id is accepted, since git_oid_fromstrn would take a shorter one and fill the
    // rest with zeros.
    if (id.size() != GIT_OID_HEXSZ) return unknown();
    for (char c : id)
        if (common::hex_value(c) < 0) return unknown();
    git_oid oid{};
    if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0) return unknown();
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repo, &oid) < 0) return unknown();
    return worktree::Tree(raw);
}

Result<worktree::Diff> diff_of(git_repository* repo, std::string_view before, std::string_view after) {
    auto old_tree = tree_of(repo, before);
    if (!old_tree) return std::unexpected(old_tree.error());
    auto new_tree = tree_of(repo, after);
    if (!new_tree) return std::unexpected(new_tree.error());
    git_diff* raw = nullptr;
    // No rename detection is run on the result, so a renamed file shows up as one deleted and one
    // added.
    if (int rc = git_diff_tree_to_tree(&raw, repo, old_tree->get(), new_tree->get(), nullptr); rc < 0)
        return std::unexpected(git_text(rc));
    return worktree::Diff(raw);
}

// The repository's git work on folder, read only, confined beneath it.
Result<void> read_repo(const fs::path& folder, const std::function<Result<void>(git_repository*)>& work) {
    auto found = worktree::CodeRepo::find(folder.string(), worktree::CodeRepo::Access::Read);
    // These refusals say why a repository could not be used and keep their own words; any other
    // failure is reported as no git repository.
    if (!found && (found.error() == worktree::kRepoChanged || worktree::is_refused_read(found.error()) ||
                   worktree::is_refused_folder(found.error()) || worktree::is_refused_link(found.error())))
        return std::unexpected(found.error());
    if (!found) return std::unexpected(std::string(worktree::kNotAGitRepo));
    return found->run(work);
}

// A folder of its own for the temporary index, removed with it.
struct TempFolder {
    fs::path path;
    // Stays -1 when the folder could not be made or opened, which is what snapshot tests.
    int fd = -1;
    TempFolder() {
        std::error_code ec;
        std::string name = (fs::temp_directory_path(ec) / "quorvy-turn-XXXXXX").string();
        // Returning here leaves path empty, so the destructor removes nothing. If only the open
        // below fails, path is set and the folder is still removed.
        if (ec || !::mkdtemp(name.data())) return;
        path = name;
        fd = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A copy would close the descriptor and remove the folder a second time.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) (void)fs_guard::remove_tree(path);
    }
};

// For display only: invalid UTF-8 is replaced and a backslash becomes a slash, so the text may
// differ from the name on disk.
std::string shown_path(const char* path) {
    if (!path) return {};
    std::string text = common::utf8_lossy(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

Json to_json(const TurnFile& f) {
    Json out = Json::object();
    out["path"] = f.path;
    out["kind"] = f.kind;
    // Null means there is no text to show, while an empty file gives "". With null, the binary
    // flag tells content that is not shown from a side that does not exist.
    out["before"] = f.before ? Json(*f.before) : Json(nullptr);
    out["after"] = f.after ? Json(*f.after) : Json(nullptr);
    out["binary"] = f.binary;
    return out;
}

// An empty optional means there is nothing to snapshot, because the folder is in no usable
// repository or in a bare one; an error means a refusal or a failed step.
Result<std::optional<std::string>> snapshot(const fs::path& folder) {
    // Declared first so that it is destroyed last, after the work that keeps its index in it.
    TempFolder temp;
    if (temp.fd < 0) return std::unexpected("could not make a temporary folder: " + std::string(std::strerror(errno)));
    // Write access is for the git folders, where the new objects go; run keeps the top folder
    // itself in its read list.
    auto found = worktree::CodeRepo::find(folder.string(), worktree::CodeRepo::Access::Write);
    if (!found && (found.error() == worktree::kRepoChanged || worktree::is_refused_read(found.error()) ||
                   worktree::is_refused_folder(found.error()) || worktree::is_refused_link(found.error())))
        return std::unexpected(found.error());
    if (!found || found->is_bare()) return std::optional<std::string>();
    std::optional<std::string> id;
    // run confines the work to the repository's folders, so the temporary folder's descriptor is
    // passed along to make the index writable. The bare test is repeated because run opens the
    // repository anew.
    auto ran = found->run([&](git_repository* repo) -> Result<void> {
        if (git_repository_is_bare(repo) || !git_repository_workdir(repo)) return {};
        auto written = write_snapshot(repo, temp.path / "index");
        if (!written) return std::unexpected(written.error());
        id = std::move(*written);
        return {};
    }, {temp.fd});
    if (!ran) return std::unexpected(ran.error());
    return id;
}

// Gives the text and whether it was withheld. A zero id, the absent side of an added or deleted
// file, is no text and false; a blob that cannot be read, is binary or exceeds kMaxTextBytes is no
// text and true.
std::pair<std::optional<std::string>, bool> text_of(git_repository* repo, const git_oid& blob) {
    if (git_oid_is_zero(&blob)) return {std::nullopt, false};
    git_blob* raw = nullptr;
    // Also the case for a submodule entry, whose id names a commit and not a blob.
    if (git_blob_lookup(&raw, repo, &blob) < 0) return {std::nullopt, true};
    worktree::Blob b(raw);
    if (git_blob_is_binary(b.get())) return {std::nullopt, true};
    const auto size = static_cast<std::size_t>(git_blob_rawsize(b.get()));
    if (size > kMaxTextBytes) return {std::nullopt, true};
    const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(b.get())), size);
    return {common::utf8_lossy(bytes), false};
}

Result<std::vector<TurnFile>> diff(const fs::path& folder, std::string_view before, std::string_view after) {
    std::vector<TurnFile> files;
    auto ran = read_repo(folder, [&](git_repository* repo) -> Result<void> {
    auto d = diff_of(repo, before, after);
    if (!d) return std::unexpected(d.error());
    // Files past kMaxFiles are silently left out here, while count gives the full number, so the
    // two can differ.
    const std::size_t n = std::min(git_diff_num_deltas(d->get()), kMaxFiles);
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(d->get(), i);
        TurnFile f;
        if (delta->status == GIT_DELTA_ADDED) {
            f.kind = "added";
            f.path = shown_path(delta->new_file.path);
        } else if (delta->status == GIT_DELTA_DELETED) {
            f.kind = "deleted";
            f.path = shown_path(delta->old_file.path);
        } else {
            // Any other status lands here, including a change of file mode alone, where before and
            // after hold the same text.
            f.kind = "modified";
            f.path = shown_path(delta->new_file.path);
        }
        auto [old_text, old_binary] = text_of(repo, delta->old_file.id);
        auto [new_text, new_binary] = text_of(repo, delta->new_file.id);
        f.before = std::move(old_text);
        f.after = std::move(new_text);
        // One withheld side marks the file binary, even if the other side has text.
        f.binary = old_binary || new_binary;
        files.push_back(std::move(f));
    }
    return {};
    });
    if (!ran) return std::unexpected(ran.error());
    return files;
}

// Compares the same trees as diff but loads no file contents and applies no limit.
Result<std::uint64_t> count(const fs::path& folder, std::string_view before, std::string_view after) {
    std::uint64_t n = 0;
    auto ran = read_repo(folder, [&](git_repository* repo) -> Result<void> {
        auto d = diff_of(repo, before, after);
        if (!d) return std::unexpected(d.error());
        n = git_diff_num_deltas(d->get());
        return {};
    });
    if (!ran) return std::unexpected(ran.error());
    return n;
}

Result<Json> agent_turn_snapshot(App app, const common::RootId& root_id) {
    auto opened = open_root(*app, root_id);
    if (!opened) return std::unexpected(opened.error());
    // git reaches the checked root through its descriptor, never its name.
    auto folder = std::make_shared<fs_guard::ReadFile>(std::move(*opened));
    // The lambda shares ownership of the opened root, so its descriptor stays open while the work
    // runs.
    return blocking(app, [folder]() -> Result<Json> {
        auto id = snapshot(folder->bound_path());
        if (!id) return std::unexpected(worktree::changed_root(id.error(), *folder));
        // JSON null tells the caller that this folder has no snapshot, which is not an error.
        return *id ? Json(**id) : Json(nullptr);
    });
}

Result<Json> agent_turn_diff(App app, const common::RootId& root_id, const std::string& before,
                             const std::string& after) {
    auto opened = open_root(*app, root_id);
    if (!opened) return std::unexpected(opened.error());
    auto folder = std::make_shared<fs_guard::ReadFile>(std::move(*opened));
    // Both ids are captured as copies, so the work does not depend on the caller's strings.
    return blocking(app, [folder, before, after]() -> Result<Json> {
        auto files = diff(folder->bound_path(), before, after);
        if (!files) return std::unexpected(worktree::changed_root(files.error(), *folder));
        Json out = Json::array();
        for (const auto& f : *files) out.push_back(to_json(f));
        return out;
    });
}

Result<Json> agent_turn_diff_count(App app, const common::RootId& root_id, const std::string& before,
                                   const std::string& after) {
    auto opened = open_root(*app, root_id);
    if (!opened) return std::unexpected(opened.error());
    auto folder = std::make_shared<fs_guard::ReadFile>(std::move(*opened));
    return blocking(app, [folder, before, after]() -> Result<Json> {
        auto n = count(folder->bound_path(), before, after);
        if (!n) return std::unexpected(worktree::changed_root(n.error(), *folder));
        // A plain number, zero when the two snapshots are equal.
        return Json(*n);
    });
}

}  // namespace quorvy::agent_code::snapshot
