// The executor's remote copies: a conflicted upload kept as a conflict copy,
// and the set-aside copy of a keep-both uploaded as a new file.
#include <unistd.h>

#include <cerrno>

#include "team_drive/core/path.hpp"
#include "team_drive/exec/beneath.hpp"
#include "team_drive/exec/exec.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::exec {

// Renames the local file to a conflict name, stores the already uploaded bytes as a new node
// beside the original, then records the two as a pair. The local rename comes first because it can
// be undone if the remote step fails.
Step Exec::conflict_copy(const std::string& path, const std::string& node, const std::string& upload_id,
                         const Stamp& stamp) {
    auto n = tree_.nodes.find(node);
    if (n == tree_.nodes.end()) return std::unexpected(std::string(actions::kNotInTree));
    const std::optional<std::string> parent_id = n->second.parent_id;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder_prefix = folder.empty() ? "" : folder + "/";
    // A name is taken if it matches, after folding, a sibling in the remote tree or a direct child
    // of the local folder, so the copy's name is free on both sides.
    auto taken = [&](const std::string& folded) {
        for (const auto& [id, r] : tree_.nodes)
            if (r.parent_id == parent_id && path::fold(r.name) == folded) return true;
        // Entries sharing a prefix are adjacent in the ordered index, so the walk starts at the
        // prefix and stops at the first other path. For "docs/a.txt" the prefix is "docs/":
        // "docs/b.txt" is compared as "b.txt", while "docs/x/c.txt" is skipped as deeper.
        for (auto it = index_->entries.lower_bound(folder_prefix); it != index_->entries.end(); ++it) {
            if (!it->first.starts_with(folder_prefix)) break;
            const std::string rest = it->first.substr(folder_prefix.size());
            if (rest.find('/') == std::string::npos && path::fold(rest) == folded) return true;
        }
        return false;
    };
    const std::string copy_name = path::unique_conflict_name(name, s_.label, s_.today, taken);
    const std::string copy_path = folder_prefix + copy_name;
    if (!beneath::real_parent(s_.root, path) || !local_ops::rename(s_.root, path, s_.root, copy_path, false))
        return std::unexpected(std::string(actions::kLocked));
    auto stored = remote_->store_copy(upload_id, copy_name, parent_id, *control_);
    // The index has not been touched yet, so putting the old name back is all the undo needed.
    if (!stored) {
        (void)local_ops::rename(s_.root, copy_path, s_.root, path, false);
        return std::unexpected(transfer_code(stored.error()));
    }
    index_move(path, copy_path);
    if (auto m = mirror(file_node(stored->node_id, stored->version_id, parent_id, copy_name, stamp.size)); !m)
        return m;
    index_put(copy_path, model::Kind::File, stamp);
    if (auto r = record(stored->node_id, copy_path, stamp); !r) return r;
    // The local file now belongs to the copy's node. The original's base row gives up its file id,
    // or a lookup by id, as in recover_parked, could lead to the wrong path.
    if (auto b = base_.find(node); b != base_.end()) {
        b->second.file_id.reset();
        if (!state::put_base(*conn_, s_.team_id, b->second)) return std::unexpected(std::string(actions::kDb));
    }
    conflict_made_ = true;
    return {};
}

Step Exec::upload_copy(const std::string& aside, const actions::Parent& copy_parent) {
    auto parent = resolve(copy_parent);
    if (!parent) return std::unexpected(parent.error());
    // The stamp is taken before the upload and recorded after it, so an edit made meanwhile leaves
    // the file different from its record.
    auto stamp = local_stamp(aside);
    if (!stamp) return std::unexpected(stamp.error());
    const auto slash = aside.rfind('/');
    const std::string name = slash == std::string::npos ? aside : aside.substr(slash + 1);
    // The parent may be a folder made earlier in the same run, which is looked up in created_.
    auto target = actions::UploadTo{actions::UploadTo::New{copy_parent, name, std::nullopt}}.to_target(created_);
    if (!target) return std::unexpected(std::string(actions::kParentNotCreated));
    const int source = beneath::open_file(s_.root, aside);
    // errno still belongs to the failed open here; no other system call may come between.
    if (source < 0) return std::unexpected(transfer_code(remote::TransferError::from_errno(errno)));
    auto stored = remote_->upload(source, *target, *control_);
    ::close(source);
    if (!stored) return std::unexpected(transfer_code(stored.error()));
    if (auto m = mirror(file_node(stored->node_id, stored->version_id, *parent, name, stamp->size)); !m) return m;
    index_put(aside, model::Kind::File, *stamp);
    return record(stored->node_id, aside, *stamp);
}

}  // namespace quorvy::team_drive::exec
