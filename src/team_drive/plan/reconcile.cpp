/*
 * Turns the three views of a drive into decided sync items and hands them to emission. Each item
 * first gets a verdict of its own; the passes over the whole list then correct what only shows
 * when items are seen together. The passes hand results on through the items themselves and name
 * parents by index, so the list must keep its order and size throughout. They also depend on
 * running in the order that decide gives them.
 */
#include "team_drive/plan/reconcile.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "team_drive/core/path.hpp"
#include "team_drive/plan/decide.hpp"

namespace quorvy::team_drive::reconcile {

using items::Detail;
using items::Index;
using items::Item;
using items::Verdict;
using model::Kind;
using remote_tree::kMaxDepth;

namespace {

// With the target cleared, the passes that look for landing places skip the item, and a climb
// along target_at stops at it.
void drop_to(Item& it, Verdict v) {
    it.verdict = v;
    it.detail = Detail::None;
    it.target_at.reset();
}

// Local-only items below a gone folder, or all of them when leaving, go to
// the lost-access folder (files) or are removed when empty (folders).
void lost_ground(std::vector<Item>& list, bool leaving) {
    for (auto& it : list) {
        // Items with a node id keep the verdict that decide_item gave them.
        if (it.node_id || it.is(Verdict::LeaveAlone)) continue;
        bool lost = false;
        bool ended = false;
        // The climb follows the present local places, not the targets: what counts is the folder
        // that holds the item on disk now.
        std::optional<Index> up = it.local_at ? it.local_at->parent : std::nullopt;
        for (std::size_t level = 0;; ++level) {
            // Running out of parents, passing kMaxDepth and meeting a folder with no local place
            // all mean that no gone folder was found. The depth limit also ends a climb through
            // parents that loop.
            if (!up || level > kMaxDepth) {
                ended = true;
                break;
            }
            const Item& a = list[*up];
            if (a.gone) {
                lost = true;
                break;
            }
            if (!a.local_at) {
                ended = true;
                break;
            }
            up = a.local_at->parent;
        }
        if (lost || (ended && leaving))
            drop_to(it, it.kind == Kind::File ? Verdict::ToLostAccess : Verdict::RemoveLocalFolder);
    }
}

// Every folder that a synced item ends up in is synced too; below a gone
// folder the item itself cannot stay, and then no folder on the way is
// turned back either.
void keep_ancestors(std::vector<Item>& list) {
    // Folders to turn back are only collected during the climb, because a gone folder found higher
    // up must discard them all.
    std::vector<std::pair<Index, std::optional<items::Place>>> revive;
    for (Index i = 0; i < list.size(); ++i) {
        if (!list[i].is(Verdict::Sync) || !list[i].target_at) continue;
        revive.clear();
        bool lost = false;
        std::optional<Index> up = list[i].target_at->parent;
        for (std::size_t level = 0; up && level < kMaxDepth; ++level) {
            const Item& a = list[*up];
            if (a.gone) {
                lost = true;
                break;
            }
            if (a.is(Verdict::Sync)) break;
            // Meeting a collected folder again means that the chain loops. The folders are still
            // revived, and break_cycles deals with the loop afterwards.
            if (std::any_of(revive.begin(), revive.end(), [&](const auto& r) { return r.first == *up; })) break;
            // The storage place wins over the local one, and that over the base one. The climb
            // goes on along the same place that the folder will get, so the folders checked are
            // those it will really lie in.
            std::optional<items::Place> target = a.remote_at ? a.remote_at : a.local_at ? a.local_at : a.base_at;
            revive.emplace_back(*up, target);
            if (!target) break;
            up = target->parent;
        }
        // The verdict depends on what is on disk: with no local entry there is only the record to
        // forget.
        if (lost) {
            Item& it = list[i];
            drop_to(it, !it.local ? Verdict::Forget
                                  : it.kind == Kind::File ? Verdict::ToLostAccess : Verdict::RemoveLocalFolder);
            continue;
        }
        for (auto& [k, target] : revive) {
            list[k].verdict = Verdict::Sync;
            list[k].detail = Detail::None;
            list[k].target_at = std::move(target);
        }
    }
}

// A target chain that loops takes the storage places of its members.
void break_cycles(std::vector<Item>& list) {
    // visited holds the chain in walking order and seen_at the position of each item in it, so a
    // repeated item shows where the loop begins.
    std::vector<Index> visited;
    std::unordered_map<Index, std::size_t> seen_at;
    for (Index i = 0; i < list.size(); ++i) {
        if (!list[i].is(Verdict::Sync)) continue;
        visited.clear();
        seen_at.clear();
        std::optional<Index> at = i;
        while (at && visited.size() <= kMaxDepth) {
            if (auto seen = seen_at.find(*at); seen != seen_at.end()) {
                // For a chain 5, 7, 9, 7 the repeated item sits at position 1, so 7 and 9 take
                // their storage places. Item 5 only leads into the loop and keeps its target.
                for (std::size_t k = seen->second; k < visited.size(); ++k) {
                    Item& member = list[visited[k]];
                    if (member.remote_at) member.target_at = member.remote_at;
                }
                break;
            }
            seen_at.emplace(*at, visited.size());
            visited.push_back(*at);
            const Item& it = list[*at];
            if (!it.target_at) break;
            at = it.target_at->parent;
        }
    }
}

// Items that would land on one folded path: the first by the collision order
// keeps the name, the others get conflict names.
void settle_collisions(std::vector<Item>& list, const PlanContext& ctx) {
    // A landing place is the parent's index plus the folded name; no parent means the drive root.
    // Names that differ only in ways that folding removes therefore count as the same place.
    struct Key {
        std::optional<Index> parent;
        std::string folded;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            const std::size_t p = k.parent ? std::hash<Index>{}(*k.parent) : 0x9e3779b97f4a7c15ULL;
            return std::hash<std::string>{}(k.folded) ^ (p + 0x9e3779b97f4a7c15ULL + (p << 6) + (p >> 2));
        }
    };
    // Per folded place: its first item, and its group once a second one comes.
    constexpr std::size_t kAlone = static_cast<std::size_t>(-1);
    std::unordered_map<Key, std::pair<Index, std::size_t>, KeyHash> places;
    places.reserve(list.size());
    std::vector<std::vector<Index>> ordered;
    for (Index i = 0; i < list.size(); ++i) {
        const Item& it = list[i];
        if (!it.is(Verdict::Sync) || !it.target_at) continue;
        // If items 2, 5 and 8 share a place, 2 is stored with kAlone, 5 opens the group {2, 5} and
        // 8 joins it. Places with one item never get a group.
        auto [at, fresh] = places.try_emplace(Key{it.target_at->parent, path::fold(it.target_at->name)}, i, kAlone);
        if (fresh) continue;
        if (at->second.second == kAlone) {
            at->second.second = ordered.size();
            ordered.push_back({at->second.first});
        }
        ordered[at->second.second].push_back(i);
    }
    if (ordered.empty()) return;
    // Disjoint ascending groups: in the order of their first members.
    std::sort(ordered.begin(), ordered.end());
    // Starts with the names that all synced items hold in each folder, not just the colliding
    // ones, so that a conflict name cannot land on an uninvolved neighbour.
    std::map<std::optional<Index>, std::unordered_set<std::string>> taken;
    for (const auto& [key, first] : places) taken[key.parent].insert(key.folded);
    const std::string label = names::safe_label(ctx.label);
    for (auto& members : ordered) {
        std::stable_sort(members.begin(), members.end(), [&](Index a, Index b) {
            return plan::collision_key(list, a) < plan::collision_key(list, b);
        });
        // Starts at 1 because the first member keeps its name. Children refer to their folder by
        // index, so a renamed folder takes them along without any change to them.
        for (std::size_t k = 1; k < members.size(); ++k) {
            Item& it = list[members[k]];
            auto& names_here = taken[it.target_at->parent];
            it.target_at->name = path::unique_conflict_name(it.target_at->name, label, ctx.today,
                                                            [&](const std::string& f) { return names_here.contains(f); });
            // Recorded at once, or the next member of the group could be given the same conflict
            // name.
            names_here.insert(path::fold(it.target_at->name));
        }
    }
}

// What storage does not have yet may only be created where it may be written.
void mark_unwritable(std::vector<Item>& list, bool root_writable) {
    for (Index i = 0; i < list.size(); ++i) {
        Item& it = list[i];
        if (!it.is(Verdict::Sync) || it.remote_at || !it.target_at) continue;
        // Two answers are joined: the edit right of the nearest ancestor in storage, and an
        // unwritable mark already set on a folder up the target chain.
        const bool writable = plan::writable_from(list, it.target_at->parent, root_writable);
        bool inherited = false;
        std::optional<Index> up = it.target_at->parent;
        for (std::size_t level = 0; up && level < kMaxDepth; ++level) {
            const Item& a = list[*up];
            if (a.unwritable) {
                inherited = true;
                break;
            }
            if (!a.target_at) break;
            up = a.target_at->parent;
        }
        it.unwritable = inherited || !writable;
    }
}

}  // namespace

items::Items decide(const std::vector<model::BaseEntry>& base, const std::vector<model::LocalEntry>& local,
                    const remote_tree::RemoteTree& remote, const PlanContext& ctx) {
    items::Items all = items::build(base, local, remote, static_cast<names::TargetOs>(ctx.name_rules));
    auto& list = all.items;
    for (Index i = 0; i < list.size(); ++i)
        if (!list[i].is(Verdict::LeaveAlone)) decide::decide_item(list, i, ctx.root_writable);
    // An item dropped by lost_ground no longer pulls its folders back to Sync. break_cycles can
    // send items to other places and so cause new collisions, hence settle_collisions follows it.
    // mark_unwritable comes last because it climbs the final targets and must also see the folders
    // that keep_ancestors revived.
    lost_ground(list, ctx.leaving);
    keep_ancestors(list);
    break_cycles(list);
    settle_collisions(list, ctx);
    mark_unwritable(list, ctx.root_writable);
    return all;
}

actions::Plan reconcile(const std::vector<model::BaseEntry>& base, const std::vector<model::LocalEntry>& local,
                        const remote_tree::RemoteTree& remote, const PlanContext& ctx) {
    // The decided items refer to base, local and remote, so these must stay alive and unchanged
    // until emit has returned.
    items::Items decided = decide(base, local, remote, ctx);
    return plan::emit(decided.items, decided.cant_sync, ctx);
}

}  // namespace quorvy::team_drive::reconcile
