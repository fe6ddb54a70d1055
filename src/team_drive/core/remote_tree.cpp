#include "team_drive/core/remote_tree.hpp"

#include <unordered_set>

namespace quorvy::team_drive::remote_tree {

void RemoteTree::replace_with_listing(const std::vector<model::RemoteNode>& listing) {
    std::map<std::string, model::RemoteNode> fresh;
    for (const auto& n : listing) fresh.insert_or_assign(n.node_id, n);
    for (const auto& [id, node] : nodes)
        if (!fresh.contains(id)) gone.insert(id);
    for (const auto& [id, node] : fresh) gone.erase(id);
    nodes = std::move(fresh);
}

Resolved resolve_paths(const Links& links) {
    std::map<std::string, std::optional<std::string>> result;
    std::vector<const std::string*> walk;
    std::unordered_set<std::string_view> in_walk;
    for (const auto& [start, link] : links) {
        if (result.contains(start)) continue;
        walk.clear();
        in_walk.clear();
        std::optional<std::string> base;
        const std::string* at = &start;
        while (true) {
            if (auto done = result.find(*at); done != result.end()) {
                base = done->second;
                break;
            }
            if (in_walk.contains(*at) || walk.size() >= kMaxDepth) {
                base.reset();
                break;
            }
            walk.push_back(at);
            in_walk.insert(*at);
            const auto& parent = links.at(*at).first;
            if (!parent) {
                base = std::string();
                break;
            }
            auto up = links.find(*parent);
            if (up == links.end()) {
                base.reset();
                break;
            }
            at = &up->first;
        }
        for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
            const std::string& name = links.at(**it).second;
            if (base) base = base->empty() ? name : *base + "/" + name;
            result.emplace(**it, base);
        }
    }
    Resolved out;
    for (auto& [id, p] : result)
        if (p) out.paths.emplace(id, std::move(*p));
    return out;
}

}  // namespace quorvy::team_drive::remote_tree
