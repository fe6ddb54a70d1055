// The executor's local file steps: fetching a version into the work folder,
// placing it, the read-only marks, and what was parked in the work folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.hpp"
#include "team_drive/core/readonly.hpp"
#include "team_drive/exec/beneath.hpp"
#include "team_drive/exec/exec.hpp"
#include "team_drive/plan/plan.hpp"
#include "team_drive/plan/selective.hpp"

namespace quorvy::team_drive::exec {

namespace {

std::string errno_code(int err) { return std::string(io_codes::io_code(std::error_code(err, std::generic_category()))); }

// A free place for `rel` below the root: the path itself, or a free name
// beside it; the root when its folder cannot be reached without a link.
fs::path free_place(const fs::path& root, const std::string& rel) {
    // An unreachable folder drops the whole folder part: with "a" a link, "a/b/c.txt" is placed as
    // "c.txt" directly below the root, or under a free name beside that.
    if (!beneath::creatable_parent(root, rel)) {
        const auto slash = rel.rfind('/');
        return local_ops::free_path(root / (slash == std::string::npos ? rel : rel.substr(slash + 1)));
    }
    return local_ops::free_path(scan::abs_path(root, rel));
}

}  // namespace

// Downloads one version into a temp file below the root and returns it with its hash. Nothing in
// the synced tree, the index or the base changes here; place does that with the result.
StepOf<Exec::Fetched> Exec::fetch(const std::string& node, const std::string& version) {
    // The work folder too must be reached without a link.
    if (!beneath::creatable_parent(s_.root, ".quorvy/tmp/dl")) return std::unexpected(std::string(actions::kMissing));
    auto temp = local_ops::TempPath::create(s_.root);
    if (!temp) return std::unexpected(std::string(io_codes::io_code(temp.error())));
    if (auto got = remote_->download(version, temp->path(), *control_); !got)
        return std::unexpected(transfer_code(got.error()));
    struct stat st {};
    if (::lstat(temp->path().c_str(), &st) != 0) return std::unexpected(errno_code(errno));
    // The size is compared only when the tree still lists this very version. If the node is gone
    // or has moved on to another version, the tree's size says nothing about these bytes and the
    // check is skipped.
    if (auto n = tree_.nodes.find(node); n != tree_.nodes.end() && n->second.version_id == version &&
                                         n->second.size != static_cast<std::uint64_t>(st.st_size))
        return std::unexpected(std::string(actions::kSizeMismatch));
    auto hash = scan::hash_file(temp->folder(), temp->name());
    if (!hash) return std::unexpected(std::string(io_codes::io_code(hash.error())));
    return Fetched{std::move(*temp), *hash};
}

// Takes the fetched file by value, since its temp file is consumed by the move to path. The index
// and the node's record are written last, so a failed move or stat leaves both as they were.
Step Exec::place(const std::string& node, Fetched fetched, const std::string& path) {
    const fs::path p = at(path);
    readonly::make_writable(s_.root, path);
    if (auto moved = local_ops::TempPath::persist(std::move(fetched.temp), s_.root, path); !moved)
        return std::unexpected(std::string(io_codes::io_code(moved.error())));
    // Size and mtime are read after the move, from the entry at its final path, while the hash is
    // the one fetch computed. A later scan is thus compared with what really lies there.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno_code(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(io_codes::kIo));
    const Stamp stamp{static_cast<std::uint64_t>(st.st_size), local_ops::mtime_ms(st), fetched.hash};
    index_put(path, model::Kind::File, stamp);
    return record(node, path, stamp);
}

void Exec::unpark() {
    // The exchange empties parked_ before the first move, so a second call does not repeat
    // entries. One that cannot be moved is skipped and stays where it was parked.
    for (const auto& [parked, origin] : std::exchange(parked_, {})) {
        if (!local_ops::exists(at(parked))) continue;
        const auto rel = local_ops::rel_to(s_.root, free_place(s_.root, origin));
        if (!rel || !local_ops::rename(s_.root, parked, s_.root, *rel, false)) continue;
        // Reached only after the rename succeeded, so the index never names a place the file did
        // not get to.
        index_move(parked, *rel);
    }
}

void Exec::mark_read_only() {
    // A mark changes only where it disagrees with the edit right: with no
    // file marked and every node editable, nowhere.
    if (index_->read_only.empty() &&
        std::all_of(tree_.nodes.begin(), tree_.nodes.end(), [](const auto& n) { return n.second.can_edit; }))
        return;
    // Paths are rebuilt from the base's parent and name links, because the edit right is known by
    // node id while the index and its marks go by path.
    remote_tree::Links links;
    for (const auto& [id, b] : base_) links.emplace_hint(links.end(), id, std::make_pair(b.parent_id, b.name));
    for (const auto& [id, path] : remote_tree::resolve_paths(links).paths) {
        const auto& b = base_.at(id);
        if (b.kind != model::Kind::File || !index_->entries.contains(path)) continue;
        auto n = tree_.nodes.find(id);
        // A node that is no longer in the tree counts as editable, so a mark left on its file is
        // lifted.
        const bool read_only = n != tree_.nodes.end() && !n->second.can_edit;
        const bool marked = index_->read_only.contains(path);
        if (read_only == marked) continue;
        // Through an O_PATH descriptor of the entry itself, opened beneath the
        // root through no link: its mode changes through the descriptor's own name.
        auto fd = local_ops::open_under(s_.root, path, O_PATH);
        if (!fd) continue;
        struct stat st {};
        bool changed = ::fstat(*fd, &st) == 0;
        if (changed && S_ISREG(st.st_mode)) {
            // Marking clears all three write bits, unmarking gives back only the owner's: 0664
            // becomes 0444, and later 0644. The execute bits survive both ways.
            const mode_t mode = read_only ? (st.st_mode & 07777 & ~mode_t(0222)) : ((st.st_mode & 07777) | S_IWUSR);
            // On Linux fchmod refuses an O_PATH descriptor, so chmod goes through the descriptor's
            // /proc name, which leads to the opened entry even if path has been renamed or
            // replaced since.
            const std::string self = "/proc/self/fd/" + std::to_string(*fd);
            changed = ::chmod(self.c_str(), mode) == 0;
        }
        ::close(*fd);
        // The mark follows the mode, not the wish: after a failed chmod the two still disagree,
        // and the next call tries again.
        if (!changed) continue;
        if (read_only) index_->read_only.insert(path);
        else index_->read_only.erase(path);
    }
}

// Moves entries left in the moving folder back into the tree and returns how many were moved. It
// works from the base list alone, without an Exec or its parked_ list, so the original path has to
// be found by inode number.
std::size_t recover_parked(const fs::path& root, const std::vector<BaseEntry>& base) {
    const fs::path moving = scan::abs_path(root, plan::kMovingDir);
    if (!beneath::real_folder(root, plan::kMovingDir)) return 0;
    DIR* d = ::opendir(moving.c_str());
    if (!d) return 0;
    // All names are collected before any rename, because moving entries out of a folder while
    // readdir walks it makes the listing unreliable.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    std::map<std::uint64_t, std::string> by_file_id;
    for (const auto& [id, path] : selective::base_paths(base))
        for (const auto& b : base)
            if (b.node_id == id && b.file_id) by_file_id.insert_or_assign(*b.file_id, path);
    std::size_t moved = 0;
    for (const auto& name : names) {
        const fs::path from = moving / name;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) continue;
        // Without a base entry for the inode, the file goes to the top of the root under its
        // parked name. The text may differ from the bytes on disk when they are not valid UTF-8,
        // so the rename below still uses the raw name as its source.
        std::string rel = common::utf8_lossy(name);
        if (auto known = by_file_id.find(static_cast<std::uint64_t>(st.st_ino)); known != by_file_id.end())
            rel = known->second;
        const auto to = local_ops::rel_to(root, free_place(root, rel));
        if (to && local_ops::rename(root, std::string(plan::kMovingDir) + "/" + name, root, *to, false)) ++moved;
    }
    return moved;
}

}  // namespace quorvy::team_drive::exec
