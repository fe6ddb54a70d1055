/*
 * Translates the storage service's wire answers into the drive's own nodes and pages. page_of
 * turns each change into a deletion, a lost access or a node, using remote_node for the last, and
 * works out where the next request starts.
 */
#include "team_drive/remote/remote.hpp"

#include <algorithm>
#include <cerrno>

namespace quorvy::team_drive::remote {

std::optional<model::RemoteNode> remote_node(const team_files::transfer::nodes::WireNode& w) {
    if (w.deleted || !w.kind || !w.name) return std::nullopt;
    if (*w.kind != "file" && *w.kind != "folder") return std::nullopt;
    model::RemoteNode n;
    n.node_id = w.id;
    n.name = *w.name;
    n.parent_id = w.parent_id;
    n.kind = *w.kind == "folder" ? model::Kind::Folder : model::Kind::File;
    if (w.current_version) {
        n.version_id = w.current_version->id;
        n.size = w.current_version->size;
    }
    // Only the exact permission "view" makes a node read-only; a missing one leaves it editable.
    n.can_edit = !(w.permission && *w.permission == "view");
    return n;
}

Page page_of(const team_files::transfer::nodes::ChangesPage& answer, std::uint64_t since) {
    Page page;
    page.access_rev = answer.access_rev;
    page.has_more = answer.has_more;
    page.reset = answer.reset;
    for (const auto& w : answer.changes) {
        if (w.deleted) {
            if (w.access_lost) page.changes.emplace_back(remote_tree::AccessLost{w.id});
            else page.changes.emplace_back(remote_tree::Deleted{w.id});
        } else if (auto n = remote_node(w)) {
            page.changes.emplace_back(remote_tree::Node{std::move(*n)});
        }
    }
    // With more to come, the last change's seq is the cursor, even if that change was left out
    // above: seq 120 with max_seq 900 gives 120. At the end the cursor never moves back: since 50
    // with max_seq 40 stays 50.
    if (answer.has_more)
        page.cursor = !answer.changes.empty() && answer.changes.back().seq ? *answer.changes.back().seq : answer.max_seq;
    else
        page.cursor = std::max(answer.max_seq, since);
    return page;
}

}  // namespace quorvy::team_drive::remote
