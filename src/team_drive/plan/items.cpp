#include "team_drive/plan/items.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "team_drive/core/path.hpp"
#include "team_drive/plan/local_match.hpp"

namespace quorvy::team_drive::items {

namespace {

struct RemotePaths {
    std::unordered_map<std::string, std::optional<std::string>> result;
    std::vector<std::string> not_synced;
};

// Paths of the remote nodes; a node below a missing parent, in a cycle, or
// below a name that is ignored or cannot be stored here gets none, and only
// the top-most such name is recorded as not synced.
RemotePaths resolve_remote(const remote_tree::RemoteTree& tree, names::TargetOs rules) {
    RemotePaths out;
    out.result.reserve(tree.nodes.size());
    std::vector<const RemoteNode*> chain;
    std::unordered_set<std::string_view> in_chain;
    for (const auto& [start, first] : tree.nodes) {
        if (out.result.contains(start)) continue;
        chain.clear();
        in_chain.clear();
        std::optional<std::string> from;
        const RemoteNode* at = &first;
        while (true) {
            if (auto done = out.result.find(at->node_id); done != out.result.end()) {
                from = done->second;
                break;
            }
            if (in_chain.contains(at->node_id) || chain.size() >= remote_tree::kMaxDepth) break;
            chain.push_back(at);
            in_chain.insert(at->node_id);
            if (!at->parent_id) {
                from = std::string();
                break;
            }
            auto up = tree.nodes.find(*at->parent_id);
            if (up == tree.nodes.end()) break;
            at = &up->second;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const RemoteNode& n = **it;
            if (from) {
                if (names::is_ignored(n.name) || names::invalid_on(rules, n.name)) {
                    out.not_synced.push_back(n.node_id);
                    from.reset();
                } else {
                    from = from->empty() ? n.name : *from + "/" + n.name;
                }
            }
            out.result.emplace(n.node_id, from);
        }
    }
    return out;
}

}  // namespace

Items build(const std::vector<BaseEntry>& base, const std::vector<LocalEntry>& local_in,
            const remote_tree::RemoteTree& remote, names::TargetOs rules) {
    Items out;
    std::vector<const LocalEntry*> local;
    local.reserve(local_in.size());
    for (const auto& l : local_in)
        if (!names::path_is_ignored(l.path)) local.push_back(&l);

    RemotePaths rpaths = resolve_remote(remote, rules);
    auto remote_path = [&](const std::string& id) -> const std::optional<std::string>* {
        auto found = rpaths.result.find(id);
        return found == rpaths.result.end() ? nullptr : &found->second;
    };

    std::sort(rpaths.not_synced.begin(), rpaths.not_synced.end());
    for (const auto& id : rpaths.not_synced) {
        const RemoteNode& n = remote.nodes.at(id);
        auto reason = names::invalid_on(rules, n.name);
        if (!reason) continue;
        std::string parent;
        if (n.parent_id)
            if (const auto* p = remote_path(*n.parent_id); p && *p) parent = **p;
        out.cant_sync.emplace_back(parent.empty() ? n.name : parent + "/" + n.name, std::string(*reason));
    }

    auto match = local_match::match_base(base, local);
    auto& list = out.items;
    list.reserve(base.size() + local.size());
    std::unordered_map<std::string, Index> by_node;
    std::vector<bool> taken = std::move(match.taken);
    for (std::size_t i = 0; i < base.size(); ++i) {
        Item item;
        item.base = &base[i];
        item.node_id = base[i].node_id;
        item.kind = base[i].kind;
        if (match.base_local[i]) item.local = local[*match.base_local[i]];
        by_node.emplace(base[i].node_id, list.size());
        list.push_back(std::move(item));
    }

    std::unordered_map<std::string, std::size_t> free_local;
    for (std::size_t j = 0; j < local.size(); ++j)
        if (!taken[j]) free_local.emplace(path::fold(local[j]->path), j);

    for (const auto& [id, node] : remote.nodes) {
        auto [found, fresh] = by_node.emplace(id, list.size());
        if (fresh) {
            Item item;
            item.node_id = id;
            item.kind = node.kind;
            list.push_back(std::move(item));
        }
        Item& item = list[found->second];
        if (item.kind != node.kind) {
            item.base = nullptr;
            item.kind = node.kind;
        }
        item.remote = &node;
        if (item.local) continue;
        const auto* p = remote_path(id);
        if (!p || !*p) continue;
        if (auto l = free_local.find(path::fold(**p)); l != free_local.end())
            if (!taken[l->second] && local[l->second]->kind == node.kind) {
                taken[l->second] = true;
                item.local = local[l->second];
            }
    }
    for (auto& item : list)
        if (item.node_id) item.gone = !item.remote && remote.gone.contains(*item.node_id);

    const std::size_t first_local_only = list.size();
    for (std::size_t j = 0; j < local.size(); ++j)
        if (!taken[j]) {
            Item item;
            item.local = local[j];
            item.kind = local[j]->kind;
            list.push_back(std::move(item));
        }

    std::unordered_map<std::string, Index> by_local_path;
    std::unordered_map<std::string_view, Index> by_exact_path;  // views of the local entries' paths
    by_local_path.reserve(local.size());
    by_exact_path.reserve(local.size());
    for (Index i = 0; i < list.size(); ++i)
        if (list[i].local) {
            by_local_path.insert_or_assign(path::fold(list[i].local->path), i);
            by_exact_path.emplace(list[i].local->path, i);
        }
    auto item_of = [&](const std::optional<std::string>& id) -> std::optional<Index> {
        if (!id) return std::nullopt;
        auto found = by_node.find(*id);
        if (found == by_node.end()) return std::nullopt;
        return found->second;
    };

    for (auto& item : list) {
        if (item.base) item.base_at = Place{item_of(item.base->parent_id), item.base->name};
        if (item.remote)
            if (const auto* p = remote_path(item.remote->node_id); p && *p)
                item.remote_at = Place{item_of(item.remote->parent_id), item.remote->name};
        bool parent_missing = false;
        if (item.local) {
            const std::string& lp = item.local->path;
            const std::size_t slash = lp.rfind('/');
            if (slash == std::string::npos) {
                item.local_at = Place{std::nullopt, lp};
            } else if (auto exact = by_exact_path.find(std::string_view(lp).substr(0, slash)); exact != by_exact_path.end()) {
                // The folder of that very text, where a case-sensitive disk
                // holds several that fold alike.
                item.local_at = Place{exact->second, lp.substr(slash + 1)};
            } else if (auto p = by_local_path.find(path::fold(std::string_view(lp).substr(0, slash)));
                       p != by_local_path.end()) {
                item.local_at = Place{p->second, lp.substr(slash + 1)};
            } else {
                parent_missing = true;
            }
        }
        if ((item.remote && !item.remote_at) || (!item.remote && item.local && parent_missing))
            item.verdict = Verdict::LeaveAlone;
    }

    for (Index i = first_local_only; i < list.size(); ++i) {
        if (list[i].is(Verdict::LeaveAlone) || !list[i].local_at) continue;
        std::optional<Index> up = list[i].local_at->parent;
        for (std::size_t level = 0; up && level <= remote_tree::kMaxDepth; ++level) {
            const Item& ancestor = list[*up];
            if (ancestor.is(Verdict::LeaveAlone)) {
                list[i].verdict = Verdict::LeaveAlone;
                break;
            }
            if (!ancestor.local_at) break;
            up = ancestor.local_at->parent;
        }
    }
    return out;
}

}  // namespace quorvy::team_drive::items
