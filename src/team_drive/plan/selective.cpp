/*
 * Keeps excluded folders out of a sync pass and finds local work that lies in them. split divides
 * base, local and remote into the part that goes on to be synced and the excluded part, for which
 * it creates its own actions. The unsynced functions instead look at the disk directly and list
 * files below excluded folders that do not match base. Nodes are tested by climbing parent links
 * from their id, while local entries are matched by folded path, so both sides depend on the paths
 * that resolve_paths builds.
 */
#include "team_drive/plan/selective.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/open.hpp"
#include "team_drive/core/local_ops.hpp"
#include "team_drive/core/names.hpp"
#include "team_drive/core/path.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/plan/vfs.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::selective {

using actions::Action;

namespace {

// Climbs from id towards the root and tests id itself first, so an excluded folder counts as under
// itself. With F excluded and doc in sub in F, the third test succeeds. A null pointer from
// parent_of means an unknown node and an empty optional means no parent; both end the climb with
// false, as does a loop.
template <class ParentOf>
bool under_with(const std::string& id, const Excluded& excluded, ParentOf parent_of) {
    std::unordered_set<std::string> visited;
    std::string at = id;
    for (std::size_t level = 0; level <= remote_tree::kMaxDepth; ++level) {
        if (excluded.contains(at)) return true;
        if (!visited.insert(at).second) return false;
        const std::optional<std::string>* parent = parent_of(at);
        if (!parent || !*parent) return false;
        at = **parent;
    }
    return false;
}

// `inner` lies strictly inside the folder `outer` (both folded).
bool strictly_inside(const std::string& inner, const std::string& outer) {
    if (outer.empty()) return true;
    // The separator test keeps siblings apart: "a/bc" starts with "a/b" but is not inside it,
    // while "a/b/c" is.
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace

bool under(const std::string& id, const Excluded& excluded, const ParentMap& parents) {
    return under_with(id, excluded, [&](const std::string& at) -> const std::optional<std::string>* {
        auto found = parents.find(at);
        return found == parents.end() ? nullptr : &found->second;
    });
}

bool under(const std::string& id, const Excluded& excluded, const std::map<std::string, model::RemoteNode>& nodes) {
    return under_with(id, excluded, [&](const std::string& at) -> const std::optional<std::string>* {
        auto found = nodes.find(at);
        return found == nodes.end() ? nullptr : &found->second.parent_id;
    });
}

// Tests the path and then each folder above it: "a/b/c.txt", "a/b", "a" and finally the empty
// path. An empty string in the set would therefore match everything.
bool within_any(std::string_view path, const std::set<std::string>& folded) {
    if (folded.empty()) return false;
    std::string key = path::fold(path);
    while (true) {
        if (folded.contains(key)) return true;
        if (key.empty()) return false;
        const std::size_t slash = key.rfind('/');
        key.resize(slash == std::string::npos ? 0 : slash);
    }
}

std::map<std::string, std::string> base_paths(const std::vector<BaseEntry>& base) {
    remote_tree::Links links;
    for (const auto& b : base) links.emplace(b.node_id, std::make_pair(b.parent_id, b.name));
    return remote_tree::resolve_paths(links).paths;
}

// Sorts by node id first, then turns the excluded ids into paths to sort the local entries. Files
// and folders that base knows get removal actions where nothing would be lost by it; other entries
// stay on disk.
SelectiveSplit split(std::vector<BaseEntry> base, std::vector<LocalEntry> local, RemoteTree remote,
                     const Excluded& excluded) {
    SelectiveSplit out;
    // With nothing excluded the inputs pass through whole and no actions arise.
    if (excluded.empty()) {
        out.base = std::move(base);
        out.local = std::move(local);
        out.remote = std::move(remote);
        return out;
    }
    std::set<std::string> unsynced_remote;
    for (const auto& [id, node] : remote.nodes)
        if (under(id, excluded, remote.nodes)) unsynced_remote.insert(id);

    ParentMap base_parents;
    for (const auto& b : base) base_parents.emplace(b.node_id, b.parent_id);
    std::set<std::string> unsynced_base;
    // A node counts as excluded if either the storage tree or base places it there. This covers
    // both a node just moved into an excluded folder and one that storage no longer has.
    for (const auto& b : base)
        if (unsynced_remote.contains(b.node_id) || under(b.node_id, excluded, base_parents))
            unsynced_base.insert(b.node_id);

    const auto bpaths = base_paths(base);
    remote_tree::Links remote_links;
    for (const auto& [id, node] : remote.nodes) remote_links.emplace(id, std::make_pair(node.parent_id, node.name));
    const auto rpaths = remote_tree::resolve_paths(remote_links).paths;
    std::set<std::string> unsynced_paths;
    // Both the base paths and the storage paths are collected, since the local copy of a moved
    // node may lie at either.
    for (const auto& id : unsynced_base)
        if (auto p = bpaths.find(id); p != bpaths.end()) unsynced_paths.insert(path::fold(p->second));
    for (const auto& id : unsynced_remote)
        if (auto p = rpaths.find(id); p != rpaths.end()) unsynced_paths.insert(path::fold(p->second));
    // The empty path would make within_any claim every local entry as excluded.
    unsynced_paths.erase(std::string());

    std::vector<LocalEntry> unsynced_local;
    for (auto& entry : local) {
        if (within_any(entry.path, unsynced_paths)) unsynced_local.push_back(std::move(entry));
        else out.local.push_back(std::move(entry));
    }
    std::unordered_map<std::string, std::size_t> local_by_folded;
    for (std::size_t i = 0; i < unsynced_local.size(); ++i) local_by_folded.emplace(path::fold(unsynced_local[i].path), i);

    std::unordered_set<std::string> removed;
    std::vector<std::pair<std::string, std::string>> folders_on_disk;  // node id, local path
    std::unordered_set<std::size_t> folder_entries;
    // Settles each excluded base node by what is on disk: nothing there means forgetting the
    // record, a folder waits until the kept entries are known, and an unchanged file is removed. A
    // changed file, or an entry of another kind, gets no action and so ends up in kept.
    for (const auto& b : base) {
        if (!unsynced_base.contains(b.node_id)) continue;
        auto bp = bpaths.find(b.node_id);
        const LocalEntry* there = nullptr;
        std::size_t there_at = 0;
        if (bp != bpaths.end())
            if (auto l = local_by_folded.find(path::fold(bp->second)); l != local_by_folded.end()) {
                there_at = l->second;
                there = &unsynced_local[there_at];
            }
        if (!there) {
            out.actions.push_back({Action::Forget{b.node_id}});
            continue;
        }
        if (b.kind == model::Kind::Folder && there->kind == model::Kind::Folder) {
            folders_on_disk.emplace_back(b.node_id, there->path);
            folder_entries.insert(there_at);
            continue;
        }
        if (b.kind != model::Kind::File || there->kind != model::Kind::File) continue;
        // Hashes decide when both sides have one, so a file with a new time but the same content
        // is still unchanged. Otherwise size and time must both match.
        const bool unchanged = (b.hash && there->hash) ? *b.hash == *there->hash
                                                       : (b.size == there->size && b.mtime_ms == there->mtime_ms);
        if (!unchanged) continue;
        removed.insert(path::fold(there->path));
        out.actions.push_back({Action::RemoveLocalFile{there->path, b.node_id,
                                                       local_ops::Stamp{there->size, there->mtime_ms, there->hash}}});
    }

    // Collects what stays on disk, including entries that base does not know. Folders matched with
    // base are left out, or an empty subfolder would hold back the folder around it.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < unsynced_local.size(); ++i)
        if (!removed.contains(path::fold(unsynced_local[i].path)) && !folder_entries.contains(i)) kept.push_back(i);

    // Deepest first, so that a/b is removed before a. The file removals were added earlier and
    // thus already precede all folders.
    std::stable_sort(folders_on_disk.begin(), folders_on_disk.end(),
                     [](const auto& a, const auto& b) { return vfs::depth(a.second) > vfs::depth(b.second); });
    std::vector<std::string> kept_folded;
    for (std::size_t i : kept) kept_folded.push_back(path::fold(unsynced_local[i].path));
    for (const auto& [node, dir] : folders_on_disk) {
        const std::string folded = path::fold(dir);
        // A kept a/b/new.txt holds back both a and a/b, while a/c can still go.
        const bool holds_kept = std::any_of(kept_folded.begin(), kept_folded.end(),
                                            [&](const std::string& k) { return strictly_inside(k, folded); });
        if (!holds_kept) out.actions.push_back({Action::RemoveLocalFolder{dir, node}});
    }

    for (std::size_t i : kept)
        if (unsynced_local[i].kind == model::Kind::File) out.kept.push_back(unsynced_local[i].path);
    // base is moved from only here, because the steps above still read it.
    for (auto& b : base)
        if (!unsynced_base.contains(b.node_id)) out.base.push_back(std::move(b));
    out.remote = std::move(remote);
    for (const auto& id : unsynced_remote) out.remote.nodes.erase(id);
    // A node that base has below an excluded folder but storage has elsewhere would otherwise
    // remain in remote without its base entry and look newly added.
    for (const auto& id : unsynced_base) out.remote.nodes.erase(id);
    return out;
}

// Adds the files below dir_fd that base does not match, with rel as the path prefix for comparing
// and reporting. Whatever cannot be opened or examined is skipped, so the result may be incomplete
// without any sign of it.
void walk(int dir_fd, const std::string& rel, const std::map<std::string, const BaseEntry*>& by_folded_path,
          std::vector<std::string>& out, std::size_t depth) {
    if (depth > remote_tree::kMaxDepth) return;
    // closedir also closes the descriptor given to fdopendir, so the walk works on a duplicate and
    // the caller's dir_fd stays open.
    const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    DIR* d = ::fdopendir(own);
    if (!d) {
        ::close(own);
        return;
    }
    // A duplicate shares its read position with the original descriptor. Without the rewind, a
    // listing read earlier through dir_fd would make this one start at its end.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    ::rewinddir(d);
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        // The converted name serves for comparing and reporting only. Opening and examining use
        // the raw bytes, so a name that is not valid UTF-8 still reaches its entry.
        const std::string name = common::utf8_lossy(raw);
        if (names::is_ignored(name)) continue;
        const std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // Links are examined themselves, not followed, and then skipped, so the walk does not
        // leave the folder through them.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            auto sub = fs_guard::open_beneath(dfd, raw, O_RDONLY | O_DIRECTORY);
            if (!sub) continue;
            walk(*sub, child, by_folded_path, out, depth + 1);
            ::close(*sub);
            continue;
        }
        // No content is read: a file of 12 bytes where base has 10 is reported, as is one with
        // another time or with no base entry at that path.
        auto found = by_folded_path.find(path::fold(child));
        if (found != by_folded_path.end() && found->second->size == static_cast<std::uint64_t>(st.st_size) &&
            found->second->mtime_ms == local_ops::mtime_ms(st))
            continue;
        out.push_back(child);
    }
}

std::vector<std::string> unsynced_on_disk(int root_fd, const std::vector<BaseEntry>& base, const Excluded& excluded) {
    const auto bpaths = base_paths(base);
    std::map<std::string, const BaseEntry*> by_folded_path;
    // The map points into base, which must therefore stay unchanged until the walks are done.
    for (const auto& b : base)
        if (auto p = bpaths.find(b.node_id); p != bpaths.end()) by_folded_path.emplace(path::fold(p->second), &b);
    std::vector<std::string> out;
    for (const auto& id : excluded) {
        // Excluded ids that base has no path for are passed over, so an empty base gives an empty
        // list.
        auto p = bpaths.find(id);
        if (p == bpaths.end()) continue;
        auto folder = fs_guard::open_beneath(root_fd, p->second, O_RDONLY | O_DIRECTORY);
        if (!folder) continue;
        walk(*folder, p->second, by_folded_path, out);
        ::close(*folder);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> unsynced_on_disk(const fs::path& root, const std::vector<BaseEntry>& base,
                                          const Excluded& excluded) {
    // opened owns the descriptor and must live until the call below returns. A root that cannot be
    // opened gives the same empty result as a drive with nothing to report.
    auto opened = fs_guard::ReadFile::open(root, {});
    if (!opened || !opened->is_folder()) return {};
    return unsynced_on_disk(opened->fd(), base, excluded);
}

std::vector<std::string> unsynced_for_account(const fs::path& account_dir, std::string_view team_id, int root_fd,
                                              const Excluded& excluded) {
    const fs::path db = account_dir / "quorvy.db";
    std::error_code ec;
    // Opening would create a missing file; there is nothing to read then.
    if (!fs::is_regular_file(db, ec)) return {};
    auto conn = sync::open_sync_db(db);
    if (!conn) return {};
    auto base = state::load_base(*conn, team_id);
    // If base cannot be loaded, an empty one takes its place; no excluded id then has a path, and
    // the result is empty.
    auto out = unsynced_on_disk(root_fd, base ? *base : std::vector<BaseEntry>{}, excluded);
    conn->close();
    return out;
}

}  // namespace quorvy::team_drive::selective
