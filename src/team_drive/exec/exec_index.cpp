// The executor's records: base rows, the remote mirror, parent resolution and
// the local index.
#include <sys/stat.h>

#include "team_drive/core/names.hpp"
#include "team_drive/exec/exec.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::exec {

namespace {

// lstat gives the inode of a link itself, not of its target. An item that cannot be read has no
// id.
std::optional<std::uint64_t> inode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_ino);
}

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// The entries at `path` or below it.
template <class Map>
std::vector<std::string> keys_under(const Map& m, const std::string& path) {
    std::vector<std::string> out;
    // Keys that share the prefix lie together, so the scan ends at the first that lacks it. For
    // "a" it passes "a", "a.txt", "a/x" and "ab"; covers keeps "a" and "a/x". The keys are copied,
    // so callers can erase while they go through the list.
    for (auto it = m.lower_bound(path); it != m.end() && it->first.starts_with(path); ++it)
        if (scan::covers(path, it->first)) out.push_back(it->first);
    return out;
}

}  // namespace

// Joins the remote side from the tree with the local side from the stamp, and reads the file id
// from disk. The node must therefore be mirrored, and the item in place at path, before this is
// called.
StepOf<BaseEntry> Exec::entry(const std::string& node, const std::string& path, const Stamp& stamp) const {
    auto n = tree_.nodes.find(node);
    if (n == tree_.nodes.end()) return fail(actions::kNotInTree);
    const RemoteNode& r = n->second;
    return BaseEntry{node, r.parent_id, r.name, r.kind, r.version_id, stamp.size, stamp.mtime_ms, stamp.hash,
                     inode_of(at(path))};
}

Step Exec::record(const std::string& node, const std::string& path, const Stamp& stamp) {
    auto e = entry(node, path, stamp);
    if (!e) return std::unexpected(e.error());
    // Database first: if the write fails, base_ still matches the table.
    if (!state::put_base(*conn_, s_.team_id, *e)) return fail(actions::kDb);
    base_.insert_or_assign(node, std::move(*e));
    return {};
}

Step Exec::record_replacing(const std::optional<std::string>& replaced, const std::string& node,
                            const std::string& path, const Stamp& stamp) {
    if (!replaced) return record(node, path, stamp);
    auto e = entry(node, path, stamp);
    if (!e) return std::unexpected(e.error());
    if (!state::replace_base(*conn_, s_.team_id, *replaced, *e)) return fail(actions::kDb);
    // Erased before the new entry goes in, so the entry survives even if both ids are the same.
    base_.erase(*replaced);
    // Children of the replaced node now hang below the new one: with "n1" replaced by "n2", a row
    // whose parent is "n1" gets "n2".
    for (auto& [id, b] : base_)
        if (b.parent_id == *replaced) b.parent_id = node;
    base_.insert_or_assign(node, std::move(*e));
    return {};
}

Step Exec::record_place(const std::string& node) {
    auto n = tree_.nodes.find(node);
    auto b = base_.find(node);
    // Without a tree node or a base row there is no place to update, and that counts as success.
    if (n == tree_.nodes.end() || b == base_.end()) return {};
    // Version, size, time and hash stay, since a move does not change the content.
    b->second.parent_id = n->second.parent_id;
    b->second.name = n->second.name;
    if (!state::put_base(*conn_, s_.team_id, b->second)) return fail(actions::kDb);
    return {};
}

Step Exec::forget(const std::string& node) {
    base_.erase(node);
    if (!state::forget_base(*conn_, s_.team_id, node)) return fail(actions::kDb);
    return {};
}

Step Exec::mirror(const RemoteNode& node) {
    if (!state::upsert_remote(*conn_, s_.team_id, node)) return fail(actions::kDb);
    tree_.nodes.insert_or_assign(node.node_id, node);
    return {};
}

RemoteNode Exec::file_node(std::string node_id, std::string version_id, std::optional<std::string> parent_id,
                           std::string name, std::uint64_t size) {
    return {std::move(node_id), std::move(parent_id), std::move(name), model::Kind::File, std::move(version_id), size,
            true};
}

StepOf<std::optional<std::string>> Exec::resolve(const actions::Parent& parent) const {
    // An empty optional is a success and means the root; a failure is the error side of the
    // result.
    if (std::holds_alternative<actions::Parent::Root>(parent.at)) return std::optional<std::string>{};
    if (const auto* n = std::get_if<actions::Parent::Node>(&parent.at)) return std::optional<std::string>(n->id);
    // Finds folders made earlier in this run by their path. If the creation failed, the actions
    // below that folder fail here too.
    auto found = created_.find(std::get<actions::Parent::Created>(parent.at).path);
    if (found == created_.end()) return fail(actions::kParentNotCreated);
    return std::optional<std::string>(found->second);
}

StepOf<Stamp> Exec::local_stamp(const std::string& path) const {
    const fs::path p = at(path);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(actions::kMissing);
    if (S_ISDIR(st.st_mode)) return Stamp{};
    if (!S_ISREG(st.st_mode)) return fail(actions::kMissing);
    const Stamp now{static_cast<std::uint64_t>(st.st_size), local_ops::mtime_ms(st), std::nullopt};
    // Reuses the indexed hash when size and time still match, which saves reading the whole file.
    // An entry without a hash does not qualify.
    if (auto e = index_->entries.find(path); e != index_->entries.end() && e->second.size == now.size &&
                                             e->second.mtime_ms == now.mtime_ms && e->second.hash)
        return Stamp{now.size, now.mtime_ms, e->second.hash};
    auto h = scan::hash_file(s_.root, path);
    if (!h) return fail(actions::kLocked);
    return Stamp{now.size, now.mtime_ms, *h};
}

void Exec::index_put(const std::string& path, model::Kind kind, const Stamp& stamp) {
    // The inode is read from disk here, so the item must already be at path.
    index_->entries.insert_or_assign(path, model::LocalEntry{path, kind, stamp.size, stamp.mtime_ms, stamp.hash,
                                                             inode_of(at(path))});
    touched_.insert(path);
    index_->read_only.erase(path);
}

void Exec::index_remove(const std::string& path) {
    for (const auto& k : keys_under(index_->entries, path)) {
        index_->entries.erase(k);
        index_->read_only.erase(k);
        touched_.insert(k);
    }
    // Parked entries at or below the path go as well, so that index_move cannot bring them back.
    for (const auto& k : keys_under(stash_, path)) stash_.erase(k);
}

void Exec::index_move(const std::string& from, const std::string& to) {
    // Swaps the leading path: from "a" to "b/c", "a/x" becomes "b/c/x" and "a" becomes "b/c".
    auto rekey = [&](const std::string& old) { return to + old.substr(from.size()); };
    std::vector<std::pair<std::string, model::LocalEntry>> moving;
    for (const auto& k : keys_under(index_->entries, from)) {
        auto node = index_->entries.extract(k);
        moving.emplace_back(k, std::move(node.mapped()));
        // Marks the old path, so that run deletes its row once nothing is indexed there.
        touched_.insert(k);
        if (index_->read_only.erase(k)) index_->read_only.insert(rekey(k));
    }
    // Entries of an item that comes back out of the work folder.
    for (const auto& k : keys_under(stash_, from)) {
        // Not marked as touched: the parked path was kept out of the index, so there is no row to
        // delete.
        auto node = stash_.extract(k);
        moving.emplace_back(k, std::move(node.mapped()));
    }
    for (auto& [old, e] : moving) {
        const std::string now = rekey(old);
        e.path = now;
        if (names::path_is_ignored(now)) {
            // Parked out of the way: remembered, not indexed.
            index_->read_only.erase(now);
            // Since the new path is not touched, a parked item shows up in the saved index as the
            // removal of its old path. A later index_move from here restores the entry under its
            // final path.
            stash_.insert_or_assign(now, std::move(e));
            continue;
        }
        touched_.insert(now);
        index_->entries.insert_or_assign(now, std::move(e));
    }
}

}  // namespace quorvy::team_drive::exec
