/*
 * Swaps the known nodes for a full listing while remembering ids that vanished, and turns parent
 * links into slash-joined paths. A path search climbs until it meets the top level, a settled
 * entry or a dead end, then joins names on the way back down, so shared ancestors are worked out
 * once.
 */
#include "team_drive/core/remote_tree.hpp"

#include <unordered_set>

namespace quorvy::team_drive::remote_tree {

void RemoteTree::replace_with_listing(const std::vector<model::RemoteNode>& listing) {
    std::map<std::string, model::RemoteNode> fresh;
    for (const auto& n : listing) fresh.insert_or_assign(n.node_id, n);
    // Must run before the old nodes are overwritten below; ids already in gone stay there unless
    // this listing has them.
    for (const auto& [id, node] : nodes)
        if (!fresh.contains(id)) gone.insert(id);
    for (const auto& [id, node] : fresh) gone.erase(id);
    nodes = std::move(fresh);
}

Resolved resolve_paths(const Links& links) {
    // Walks hold the links' own entries, so no id is looked up twice; the
    // result is kept per entry and written out in id order at the end.
    using Link = Links::const_iterator;
    struct Slot {
        bool done = false;
        std::optional<std::string> path;
    };
    std::unordered_map<const Links::value_type*, Slot> result;
    result.reserve(links.size());
    std::vector<Link> walk;
    std::unordered_set<const Links::value_type*> in_walk;
    for (Link start = links.begin(); start != links.end(); ++start) {
        if (result[&*start].done) continue;
        walk.clear();
        in_walk.clear();
        std::optional<std::string> base;
        Link at = start;
        while (true) {
            // The lookup that starts a walk creates an unfinished slot, so finding one is not
            // enough: done must be set.
            if (auto done = result.find(&*at); done != result.end() && done->second.done) {
                base = done->second.path;
                break;
            }
            if (in_walk.contains(&*at) || walk.size() >= kMaxDepth) {
                base.reset();
                break;
            }
            walk.push_back(at);
            in_walk.insert(&*at);
            const auto& parent = at->second.first;
            if (!parent) {
                base = std::string();
                break;
            }
            auto up = links.find(*parent);
            if (up == links.end()) {
                base.reset();
                break;
            }
            at = up;
        }
        // Goes from the top down: for c under b under a, the walk c, b, a yields a, a/b and a/b/c.
        // Without a base the whole walk is settled as pathless, and later walks stop there.
        for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
            const std::string& name = (*it)->second.second;
            if (base) base = base->empty() ? name : *base + "/" + name;
            result[&**it] = Slot{true, base};
        }
    }
    Resolved out;
    for (const auto& link : links)
        if (auto& slot = result[&link]; slot.path) out.paths.emplace_hint(out.paths.end(), link.first, std::move(*slot.path));
    return out;
}

}  // namespace quorvy::team_drive::remote_tree
