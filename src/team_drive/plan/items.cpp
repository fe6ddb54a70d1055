/*
 * Joins the base entries, the local scan and the remote tree into one list in which items name
 * each other by index. RemotePaths first works out which remote nodes have a usable path. build
 * then adds an item per base entry with the local entry match_base found for it, then the remote
 * nodes no base entry knows, then the local entries left unclaimed. These steps share the index
 * maps and the taken flags, so their order matters. Places are filled in once the list is
 * complete, because a parent may stand later in it than its child.
 */
#include "team_drive/plan/items.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "team_drive/core/flat_index.hpp"
#include "team_drive/core/path.hpp"
#include "team_drive/plan/local_match.hpp"

namespace quorvy::team_drive::items {

namespace {

using flat_index::FlatIndex;

// Where the remote nodes sit: each node (in id order) has a slot; a node
// below a missing parent, in a cycle, or below a name that is ignored or
// cannot be stored here has no path, and only the top-most such name is
// recorded as not synced. Paths are spelled out only when asked for.
class RemotePaths {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // Walks up from each unresolved node to a top-level or already resolved one, then settles the
    // collected chain, so a slot is settled once. The slots follow the order of tree.nodes, which
    // build relies on when it counts slots itself.
    RemotePaths(const remote_tree::RemoteTree& tree, names::TargetOs rules) {
        const std::size_t n = tree.nodes.size();
        slots_.reserve(n);
        slot_of_.reserve(n);
        for (const auto& [id, node] : tree.nodes) {
            slot_of_.try_emplace(id, slots_.size());
            slots_.emplace_back().node = &node;
        }
        // kRootParent: top level; kNone: a parent that is not in the tree.
        for (auto& s : slots_)
            if (!s.node->parent_id) s.parent = kRootParent;
            else if (const auto* up = slot_of_.find(*s.node->parent_id)) s.parent = static_cast<std::uint32_t>(*up);

        std::vector<std::uint32_t> chain;
        for (std::uint32_t start = 0; start < n; ++start) {
            if (slots_[start].done) continue;
            chain.clear();
            // A fresh number per walk marks the slots of this chain without resetting the others;
            // it starts at 1, so the 0 of an untouched slot never matches.
            ++walk_;
            bool reached = false;
            std::uint32_t at = start;
            while (true) {
                Slot& s = slots_[at];
                if (s.done) {
                    reached = s.ok;
                    break;
                }
                // Meeting a slot of the same walk means a cycle. reached is still false then, so
                // the whole chain, including nodes that only lead into the cycle, ends without a
                // path.
                if (s.walk == walk_ || chain.size() >= remote_tree::kMaxDepth) break;
                chain.push_back(at);
                s.walk = walk_;
                if (s.parent == kRootParent) {
                    reached = true;
                    break;
                }
                if (s.parent == kNone) break;
                at = s.parent;
            }
            // Runs from the top down: for a/bad/x, where bad cannot be stored, a is ok, bad is
            // recorded and clears reached, and x gets no path but is not recorded.
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                Slot& s = slots_[*it];
                if (reached && (names::is_ignored(s.node->name) || names::invalid_on(rules, s.node->name))) {
                    not_synced.push_back(s.node->node_id);
                    reached = false;
                }
                s.ok = reached;
                s.done = true;
            }
        }
    }

    std::uint32_t slot(std::string_view id) const {
        const auto* found = slot_of_.find(id);
        return found ? static_cast<std::uint32_t>(*found) : kNone;
    }
    bool has_path(std::uint32_t slot) const { return slot != kNone && slots_[slot].ok; }
    std::uint32_t parent(std::uint32_t slot) const { return slots_[slot].parent; }
    bool at_top(std::uint32_t slot) const { return slots_[slot].parent == kRootParent; }
    // The node's path; only for a slot that has one.
    const std::string& path(std::uint32_t slot) {
        // Climbs to the nearest ancestor with a spelled-out path or to the top level, then builds
        // downwards and keeps each prefix for siblings to reuse. The returned reference stays good
        // because slots_ does not grow after the constructor.
        std::vector<std::uint32_t> up;
        for (std::uint32_t at = slot; !slots_[at].path; at = slots_[at].parent) {
            up.push_back(at);
            if (slots_[at].parent == kRootParent) break;
        }
        for (auto it = up.rbegin(); it != up.rend(); ++it) {
            Slot& s = slots_[*it];
            if (s.parent == kRootParent) s.path = s.node->name;
            else s.path = *slots_[s.parent].path + "/" + s.node->name;
        }
        return *slots_[slot].path;
    }

    std::vector<std::string> not_synced;

private:
    static constexpr std::uint32_t kRootParent = kNone - 1;
    struct Slot {
        const RemoteNode* node = nullptr;
        std::uint32_t parent = kNone;
        std::uint64_t walk = 0;
        bool done = false;
        bool ok = false;
        std::optional<std::string> path;
    };
    std::vector<Slot> slots_;
    FlatIndex<std::string_view> slot_of_;
    std::uint64_t walk_ = 0;
};

}  // namespace

// The list has a fixed layout: base entry i is item i, then come remote nodes without a base
// entry, then local-only items from first_local_only on. Ignored local entries become no item at
// all.
Items build(const std::vector<BaseEntry>& base, const std::vector<LocalEntry>& local_in,
            const remote_tree::RemoteTree& remote, names::TargetOs rules) {
    Items out;
    std::vector<const LocalEntry*> local;
    local.reserve(local_in.size());
    // Entries come in path order, so siblings share a folder whose
    // components were already tested: only their own names are.
    std::optional<std::string_view> clean_dir;
    for (const auto& l : local_in) {
        const std::string_view p = l.path;
        const std::size_t slash = p.rfind('/');
        bool ignored = false;
        // Only a folder that passed path_is_ignored is remembered: after a/b/x passes, a/b/y has
        // just y tested. An ignored path leaves the remembered folder as it was, which is still
        // correct.
        if (slash != std::string_view::npos && clean_dir && *clean_dir == p.substr(0, slash)) {
            const std::string_view name = p.substr(slash + 1);
            ignored = !name.empty() && names::is_ignored(name);
        } else {
            ignored = names::path_is_ignored(p);
            if (!ignored && slash != std::string_view::npos) clean_dir = p.substr(0, slash);
        }
        if (!ignored) local.push_back(&l);
    }

    RemotePaths rpaths(remote, rules);

    std::sort(rpaths.not_synced.begin(), rpaths.not_synced.end());
    for (const auto& id : rpaths.not_synced) {
        const RemoteNode& n = remote.nodes.at(id);
        auto reason = names::invalid_on(rules, n.name);
        // A name that is merely ignored is skipped silently; only one that the naming rules refuse
        // is reported.
        if (!reason) continue;
        std::string parent;
        if (n.parent_id)
            if (const auto p = rpaths.slot(*n.parent_id); rpaths.has_path(p)) parent = rpaths.path(p);
        out.cant_sync.emplace_back(parent.empty() ? n.name : parent + "/" + n.name, std::string(*reason));
    }

    auto match = local_match::match_base(base, local);
    auto& list = out.items;
    list.reserve(base.size() + local.size());
    FlatIndex<std::string_view> by_node(base.size() + remote.nodes.size());
    std::vector<bool> taken = std::move(match.taken);
    for (std::size_t i = 0; i < base.size(); ++i) {
        by_node.try_emplace(base[i].node_id, list.size());
        Item& item = list.emplace_back();
        item.base = &base[i];
        item.node_id = base[i].node_id;
        item.kind = base[i].kind;
        if (match.base_local[i]) item.local = local[*match.base_local[i]];
    }

    std::unordered_map<std::string, std::size_t> free_local;
    for (std::size_t j = 0; j < local.size(); ++j)
        if (!taken[j]) free_local.emplace(path::fold(local[j]->path), j);

    // The item of each remote slot, in slot (id) order.
    std::vector<Index> item_of_slot;
    item_of_slot.reserve(remote.nodes.size());
    std::uint32_t slot = 0;
    for (const auto& [id, node] : remote.nodes) {
        const auto [found, fresh] = by_node.try_emplace(id, list.size());
        if (fresh) {
            Item& item = list.emplace_back();
            item.node_id = id;
            item.kind = node.kind;
        }
        item_of_slot.push_back(*found);
        Item& item = list[*found];
        // The id now stands for another kind of thing than the base recorded, so the base entry is
        // dropped and the remote kind counts.
        if (item.kind != node.kind) {
            item.base = nullptr;
            item.kind = node.kind;
        }
        item.remote = &node;
        // Counted before the continue below, so that here stays the slot RemotePaths gave this
        // node.
        const std::uint32_t here = slot++;
        // A remote node without a local entry may join an unclaimed one of the same kind at the
        // same folded path. A new remote Docs and an untracked local Docs thus become one item,
        // not two that want the same place.
        if (item.local || free_local.empty() || !rpaths.has_path(here)) continue;
        if (auto l = free_local.find(path::fold(rpaths.path(here))); l != free_local.end())
            if (!taken[l->second] && local[l->second]->kind == node.kind) {
                taken[l->second] = true;
                item.local = local[l->second];
            }
    }
    // An id that is simply absent from the tree is not enough; it must also be listed in
    // remote.gone.
    for (auto& item : list)
        if (item.node_id) item.gone = !item.remote && remote.gone.contains(*item.node_id);

    const std::size_t first_local_only = list.size();
    for (std::size_t j = 0; j < local.size(); ++j)
        if (!taken[j]) {
            Item& item = list.emplace_back();
            item.local = local[j];
            item.kind = local[j]->kind;
        }

    // Items by their local path: exactly, and folded when a folder of that
    // very text is not among them.
    FlatIndex<std::string_view> by_exact_path(local.size());  // views of the local entries' paths
    for (Index i = 0; i < list.size(); ++i)
        if (list[i].local) by_exact_path.try_emplace(list[i].local->path, i);
    std::optional<std::unordered_map<std::string, Index>> by_local_path_made;
    // Made only when some parent folder is not found by its exact text, since it folds every local
    // path. Of entries that fold alike, the last one stays.
    auto by_local_path = [&]() -> const std::unordered_map<std::string, Index>& {
        if (!by_local_path_made) {
            auto& made = by_local_path_made.emplace();
            made.reserve(local.size());
            for (Index i = 0; i < list.size(); ++i)
                if (list[i].local) made.insert_or_assign(path::fold(list[i].local->path), i);
        }
        return *by_local_path_made;
    };
    auto item_of = [&](const std::optional<std::string>& id) -> std::optional<Index> {
        if (!id) return std::nullopt;
        const auto* found = by_node.find(*id);
        if (!found) return std::nullopt;
        return *found;
    };

    for (auto& item : list) {
        if (item.base) item.base_at = Place{item_of(item.base->parent_id), item.base->name};
        if (item.remote) {
            // The remote slots are in id order, as the tree's nodes are.
            const std::uint32_t s = rpaths.slot(item.remote->node_id);
            if (rpaths.has_path(s))
                item.remote_at = Place{rpaths.at_top(s) ? std::nullopt : std::optional<Index>(item_of_slot[rpaths.parent(s)]),
                                       item.remote->name};
        }
        bool parent_missing = false;
        if (item.local) {
            const std::string& lp = item.local->path;
            const std::size_t slash = lp.rfind('/');
            if (slash == std::string::npos) {
                item.local_at = Place{std::nullopt, lp};
            } else if (const auto* exact = by_exact_path.find(std::string_view(lp).substr(0, slash))) {
                // The folder of that very text, where a case-sensitive disk
                // holds several that fold alike.
                item.local_at = Place{*exact, lp.substr(slash + 1)};
            } else if (const auto& folded = by_local_path(); true) {
                if (auto p = folded.find(path::fold(std::string_view(lp).substr(0, slash))); p != folded.end())
                    item.local_at = Place{p->second, lp.substr(slash + 1)};
                else
                    parent_missing = true;
            }
        }
        // Left alone are items whose remote node has no path, and items without a remote node
        // whose local folder is not itself an item: they have no usable place to decide on.
        if ((item.remote && !item.remote_at) || (!item.remote && item.local && parent_missing))
            item.verdict = Verdict::LeaveAlone;
    }

    // Local-only items below a folder that is left alone are left alone too. If Docs is left alone
    // because its remote parent is missing, a new Docs/a.txt stays out of the pass with it. The
    // climb is capped, so it ends even if parents loop.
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
