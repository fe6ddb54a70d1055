/*
 * Turns the decided items into one ordered list of actions for the local disk, the storage and the
 * base. Emitter computes the target paths of the Sync items and sorts those items parents first;
 * run then goes through its stages in a fixed order, from problems and local removals to the final
 * folder removals. sim_ tracks what would stand on the local disk after the local removals, moves
 * and placements so far, so later stages see the result of earlier ones. Sets of handled items are
 * passed on in the same way, which lets base_records skip what another action already touched.
 */
#include "team_drive/plan/plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "team_drive/core/names.hpp"
#include "team_drive/core/path.hpp"
#include "team_drive/core/remote_tree.hpp"
#include "team_drive/plan/vfs.hpp"

namespace quorvy::team_drive::plan {

using actions::Action;
using actions::Parent;
using items::Detail;
using items::Item;
using items::Place;
using items::Verdict;
using model::Kind;
using remote_tree::kMaxDepth;

// Sorts by depth and then by path text, so a folder comes before what lies in it. An item without
// a path gets depth 0 and an empty text.
std::pair<std::size_t, std::string> parent_first_key(const std::unordered_map<Index, std::string>& paths, Index item) {
    auto found = paths.find(item);
    if (found == paths.end()) return {0, {}};
    return {vfs::depth(found->second), found->second};
}

// Ranks an item whose target is already its place in storage first, then items with a node, then
// local-only ones. Within a rank the local path decides, with none before any, and the index makes
// each key unique.
std::tuple<int, std::optional<std::string>, Index> collision_key(const std::vector<Item>& items, Index item) {
    const Item& it = items[item];
    const int rank = (it.remote_at && it.target_at && *it.remote_at == *it.target_at) ? 0 : it.node_id ? 1 : 2;
    std::optional<std::string> local;
    if (it.local) local = it.local->path;
    return {rank, std::move(local), item};
}

// Climbs from the given folder to the nearest ancestor with a place in storage, whose can_edit
// decides. A new local folder inside a remote one that cannot be edited thus gives false. Reaching
// the root gives root_writable; a gone or left-alone folder, or a climb that uses up the depth
// cap, gives false.
bool writable_from(const std::vector<Item>& items, std::optional<Index> from, bool root_writable) {
    for (std::size_t level = 0; level < kMaxDepth; ++level) {
        if (!from) return root_writable;
        const Item& a = items[*from];
        if (a.remote && a.remote_at) return a.remote->can_edit;
        if (a.gone || a.is(Verdict::LeaveAlone)) return false;
        const std::optional<Place>& next = a.local_at ? a.local_at : a.target_at;
        if (!next) return root_writable;
        from = next->parent;
    }
    return false;
}

namespace {

std::string join(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

// Paths of items along one kind of place, each prefix built once.
class PathMap {
public:
    // takes must accept only items whose place is set, since the place is dereferenced without
    // another test. The climb stops at a known path, at an item that takes refuses, at a repeated
    // item or at the depth cap; the chain is then joined from its top down.
    template <class PlaceOf, class Takes>
    void build(const std::vector<Item>& list, PlaceOf place_of, Takes takes) {
        paths_.assign(list.size(), std::nullopt);
        std::vector<Index> chain;
        std::vector<std::uint64_t> in_chain(list.size(), 0);
        std::uint64_t walk = 0;
        for (Index i = 0; i < list.size(); ++i) {
            if (!takes(list[i]) || paths_[i]) continue;
            chain.clear();
            ++walk;
            std::string prefix;
            std::optional<Index> at = i;
            while (at && chain.size() <= kMaxDepth) {
                if (const auto& known = paths_[*at]) {
                    prefix = *known;
                    break;
                }
                if (!takes(list[*at]) || in_chain[*at] == walk) break;
                in_chain[*at] = walk;
                chain.push_back(*at);
                at = (*place_of(list[*at]))->parent;
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                prefix = join(prefix, (*place_of(list[*it]))->name);
                paths_[*it] = prefix;
            }
        }
    }
    const std::string& of(Index i) const {
        static const std::string empty;
        return i < paths_.size() && paths_[i] ? *paths_[i] : empty;
    }

private:
    std::vector<std::optional<std::string>> paths_;
};

local_ops::Stamp stamp_of(const model::LocalEntry& l) { return {l.size, l.mtime_ms, l.hash}; }

// Good for one run: the stages add to shared members, and run hands plan_ over by move. The item
// list and the context are held by reference and must outlive it.
class Emitter {
public:
    Emitter(const std::vector<Item>& list, const PlanContext& ctx) : list_(list), ctx_(ctx) {
        targets_.build(
            list_, [](const Item& it) { return &it.target_at; },
            [](const Item& it) { return it.is(Verdict::Sync) && it.target_at.has_value(); });
        for (Index i = 0; i < list_.size(); ++i)
            if (list_[i].is(Verdict::Sync)) order_.push_back(i);
        // The (depth, path) keys are made once, not at every comparison.
        std::vector<std::pair<std::size_t, const std::string*>> keys(list_.size());
        for (Index i : order_) {
            const std::string& p = targets_.of(i);
            keys[i] = {vfs::depth(p), &p};
        }
        // Parents first, so a folder is placed or created before its content. The sort is stable,
        // so items with equal targets stay in list order.
        std::stable_sort(order_.begin(), order_.end(), [&](Index a, Index b) {
            if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
            return *keys[a].second < *keys[b].second;
        });
    }

    // local_removals comes before the placements because it fills sim_ and frees places.
    // remote_side looks at what the placements put where, and sets later_moves_ for content.
    // Folders are removed last, after the placements have moved Sync items out of them.
    actions::Plan run(const std::vector<std::pair<std::string, std::string>>& cant_sync) {
        for (const auto& [p, reason] : cant_sync) push(Action::Problem{p, actions::Problem::cant_sync_here(reason)});
        read_only_roots();
        local_removals();
        const std::size_t placement_start = plan_.size();
        for (Index i : order_) place_locally(i);
        remote_side(placement_start);
        content();
        base_records();
        for (Index i = 0; i < list_.size(); ++i)
            if (list_[i].is(Verdict::Forget) && list_[i].base) push(Action::Forget{list_[i].base->node_id});
        folder_removals();
        return std::move(plan_);
    }

private:
    template <class A>
    void push(A a) { plan_.push_back(Action{std::move(a)}); }

    const Item& at(Index i) const { return list_[i]; }
    const std::string& target(Index i) const { return targets_.of(i); }
    std::optional<Index> target_parent(Index i) const { return at(i).target_at ? at(i).target_at->parent : std::nullopt; }

    // Names the target folder by its node if it has a place in storage, otherwise by its target
    // path, the same text its CreateRemoteFolder carries. Parents come first in order_, so that
    // action stands ahead of those that refer to it.
    Parent parent_of(Index i) const {
        const auto p = target_parent(i);
        if (!p) return {Parent::Root{}};
        if (at(*p).remote_at) return {Parent::Node{*at(*p).node_id}};
        return {Parent::Created{target(*p)}};
    }

    void read_only_roots() {
        for (Index i : order_) {
            if (!at(i).unwritable) continue;
            // Only the top of an unwritable subtree is reported: one problem for a read-only
            // folder, not one more for each file in it.
            const auto p = target_parent(i);
            if (!p || !at(*p).unwritable) push(Action::Problem{target(i), actions::Problem::read_only()});
        }
    }

    void local_removals() {
        sim_.reserve(list_.size());
        // The simulation starts from the disk as scanned, and each removal below frees its place
        // for the placements. Items due for RemoveLocalFolder stay in it, as their folders go only
        // at the end.
        for (Index i = 0; i < list_.size(); ++i)
            if (at(i).local) sim_.add(i, at(i).local->path);
        for (Index i = 0; i < list_.size(); ++i) {
            const Item& it = at(i);
            if (!it.local) continue;
            if (it.is(Verdict::RemoveLocalFile)) push(Action::RemoveLocalFile{it.local->path, it.node_id, stamp_of(*it.local)});
            else if (it.is(Verdict::ToLostAccess)) push(Action::MoveToLostAccess{it.local->path, it.node_id});
            else continue;
            sim_.remove(i);
        }
    }

    // Whether the holder of a place can go straight to its own target.
    bool goes_straight(Index h, std::string_view present) const {
        if (!at(h).is(Verdict::Sync) || !at(h).target_at) return false;
        const std::string& to = target(h);
        if (sim_.at(to)) return false;
        const std::string fp = path::fold(present);
        const std::string ft = path::fold(to);
        // A move to a name that folds alike, or to a place below itself, would not clear the way:
        // from a, neither A nor a/b will do.
        if (fp.empty() || ft == fp || ft.starts_with(fp + "/")) return false;
        // The folder it goes into must be that very item, already at its
        // place: a folder of another item that folds alike is not it.
        const auto p = target_parent(h);
        if (!p) return true;
        const auto there = sim_.present(*p);
        return there && *there == target(*p);
    }

    // A free " (n)" name beside the present path, for an item that this plan
    // does not move on.
    std::string free_beside(std::string_view present) const {
        const std::size_t slash = present.rfind('/');
        const std::string dir(slash == std::string::npos ? std::string_view() : present.substr(0, slash));
        const std::string name(slash == std::string::npos ? present : present.substr(slash + 1));
        const std::size_t dot = name.rfind('.');
        // A leading dot starts no extension: .env becomes .env (2), while report.txt becomes
        // report (2).txt.
        const bool has_ext = dot != std::string::npos && dot != 0;
        const std::string stem = has_ext ? name.substr(0, dot) : name;
        const std::string ext = has_ext ? name.substr(dot) : std::string();
        // A candidate must be free now and must not be a target of the plan either, or a later
        // placement would find its place occupied.
        for (std::uint64_t n = 2;; ++n) {
            std::string candidate = join(dir, stem + " (" + std::to_string(n) + ")" + ext);
            if (!sim_.at(candidate) && !target_folded().contains(path::fold(candidate))) return candidate;
        }
    }

    // The holder must be present in sim_, as its path is read without a test. Each branch emits
    // one move and repeats it in sim_, which frees the place for place_locally.
    void clear_way(Index holder) {
        const std::string_view present = *sim_.present(holder);
        const Item& h = at(holder);
        if (goes_straight(holder, present)) {
            push(Action::MoveLocal{std::string(present), target(holder), h.node_id, false});
            sim_.mv(holder, target(holder));
            placed_.insert(holder);
            return;
        }
        if (h.is(Verdict::Sync)) {
            // Parked under a numbered name, from where place_locally takes it to its own target.
            // If a and b swap names, the item in a goes to 1 in kMovingDir, the one in b moves to
            // a, and the first then goes from there to b.
            const std::string aside = std::string(kMovingDir) + "/" + std::to_string(++moved_aside_);
            push(Action::MoveLocal{std::string(present), aside, h.node_id, false});
            sim_.mv(holder, aside);
            return;
        }
        // Out of the way for good this pass, so beside its place rather than
        // hidden; without a node, the move leaves the base as it is.
        const std::string beside = free_beside(present);
        push(Action::MoveLocal{std::string(present), beside, std::nullopt, false});
        sim_.mv(holder, beside);
    }

    // The folded targets of the plan, made when first asked for.
    const std::unordered_set<std::string>& target_folded() const {
        if (!target_folded_) {
            auto& made = target_folded_.emplace();
            for (Index k : order_) made.insert(path::fold(target(k)));
        }
        return *target_folded_;
    }

    // Moves other holders off the target, then moves the item there or, if it is not on disk,
    // books the place in sim_. A missing file is only booked, since its download is emitted by
    // content; a missing folder is created here, ahead of what goes into it.
    void place_locally(Index i) {
        const std::string& to = target(i);
        // On a case-sensitive disk another entry may hold the exact text
        // while the folded place names this item; each holder moves away
        // to a place of another folded text.
        for (std::size_t guard = 0; guard <= list_.size(); ++guard) {
            auto holder = sim_.at_exact(to);
            // An exact holder that is this item is at `to`: its own folded
            // entry is that of `to`.
            if (!holder) holder = sim_.at(to);
            else if (*holder == i) holder = sim_.at_own(i);
            if (!holder || *holder == i) break;
            clear_way(*holder);
        }
        if (const auto present = sim_.present(i)) {
            if (*present != to) {
                // The last field is true when the old and new paths fold alike, as from notes to
                // Notes, where the item itself holds the place it moves to.
                push(Action::MoveLocal{std::string(*present), to, at(i).node_id, *sim_.present_folded(i) == path::fold(to)});
                sim_.mv(i, to);
                // Only an actual move counts as placed; an item already at its target stays open
                // for base_records.
                placed_.insert(i);
            }
            return;
        }
        if (at(i).kind == Kind::Folder && at(i).node_id) push(Action::CreateLocalFolder{*at(i).node_id, to});
        sim_.add(i, to);
    }

    bool has_remote_ancestor_in(Index i, const std::set<Index>& set) const {
        std::optional<Index> up = at(i).remote_at ? at(i).remote_at->parent : std::nullopt;
        for (std::size_t level = 0; up && level < kMaxDepth; ++level) {
            if (set.contains(*up)) return true;
            up = at(*up).remote_at ? at(*up).remote_at->parent : std::nullopt;
        }
        return false;
    }

    // An early trash whose place a local placement of this plan fills is
    // emitted before the placements, while nothing stands there yet.
    void remote_side(std::size_t placement_start) {
        std::set<Index> trash, keep;
        for (Index i = 0; i < list_.size(); ++i)
            if (at(i).is(Verdict::TrashRemote)) trash.insert(i);
        for (Index i : order_) {
            if (!at(i).remote_at) continue;
            std::optional<Index> up = at(i).remote_at->parent;
            for (std::size_t level = 0; up && level < kMaxDepth; ++level) {
                // A folder already in keep had its ancestors added by an earlier climb, so this
                // one can stop.
                if (!keep.insert(*up).second) break;
                up = at(*up).remote_at ? at(*up).remote_at->parent : std::nullopt;
            }
        }
        // Storage paths serve only the trashed items: made when there are any.
        PathMap remotes;
        if (!trash.empty())
            remotes.build(
                list_, [](const Item& it) { return &it.remote_at; }, [](const Item& it) { return it.remote_at.has_value(); });
        std::vector<Index> late;
        std::vector<Action> before_placement;
        for (Index i : trash) {
            // Only the top-most trashed item gets an action; what lies below it goes with it.
            if (has_remote_ancestor_in(i, trash)) continue;
            Action a{Action::TrashRemote{*at(i).node_id, remotes.of(i)}};
            if (keep.contains(i)) late.push_back(i);
            else if (sim_.at(remotes.of(i))) before_placement.push_back(std::move(a));
            else plan_.push_back(std::move(a));
        }
        plan_.insert(plan_.begin() + static_cast<std::ptrdiff_t>(placement_start), before_placement.begin(),
                     before_placement.end());
        for (Index i : order_) {
            const Item& it = at(i);
            if (it.unwritable || !it.target_at) continue;
            if (!it.remote_at) {
                if (it.kind != Kind::Folder) continue;
                std::optional<std::string> replaces;
                if (it.base) replaces = it.base->node_id;
                push(Action::CreateRemoteFolder{parent_of(i), target(i), it.target_at->name, std::move(replaces)});
                remote_placed_.insert(i);
            } else if (*it.remote_at != *it.target_at) {
                remote_placed_.insert(i);
                // A file that is not here yet is renamed in storage once its
                // download has put it at its place.
                if (it.kind == Kind::File && !it.local) later_moves_.insert(i);
                else push(move_remote(i));
            }
        }
        for (Index i : late) push(Action::TrashRemote{*at(i).node_id, remotes.of(i)});
    }

    Action move_remote(Index i) const {
        return {Action::MoveRemote{parent_of(i), *at(i).node_id, at(i).target_at->name, target(i)}};
    }

    void content() {
        // The folded names in each target folder, for conflict copies: made
        // at the first one.
        std::optional<std::map<std::optional<Index>, std::unordered_set<std::string>>> taken;
        auto taken_in = [&](std::optional<Index> parent) -> std::unordered_set<std::string>& {
            if (!taken) {
                auto& made = taken.emplace();
                for (Index k : order_) made[target_parent(k)].insert(path::fold(at(k).target_at->name));
            }
            return (*taken)[parent];
        };
        const std::string label = names::safe_label(ctx_.label);
        for (Index i : order_) {
            const Item& it = at(i);
            if (it.kind != Kind::File) continue;
            const std::string version = it.remote && it.remote->version_id ? *it.remote->version_id : std::string();
            const std::string& to = target(i);
            switch (it.detail) {
            case Detail::None:
                // An item without a content change is still fetched if it is in storage but not
                // here. Those skipped here do not enter content_done_, so base_records can still
                // consider them.
                if (it.local || !it.remote_at) continue;
                push(Action::Download{*it.node_id, version, to, std::nullopt});
                break;
            case Detail::UploadVersion: {
                const std::string base_version = it.base && it.base->version_id ? *it.base->version_id : std::string();
                push(Action::Upload{{actions::UploadTo::Existing{*it.node_id, base_version}}, to});
                break;
            }
            case Detail::Download: {
                std::optional<local_ops::Stamp> expect;
                if (it.local) expect = stamp_of(*it.local);
                push(Action::Download{*it.node_id, version, to, expect});
                break;
            }
            case Detail::UploadNew: {
                // read_only_roots has already reported this file or an unwritable folder above it.
                if (it.unwritable) continue;
                std::optional<std::string> replaces;
                if (it.base) replaces = it.base->node_id;
                push(Action::Upload{{actions::UploadTo::New{parent_of(i), it.target_at->name, std::move(replaces)}}, to});
                break;
            }
            case Detail::Conflict:
            case Detail::MaybeSame: {
                const auto p = target_parent(i);
                auto& here = taken_in(p);
                std::string name = path::unique_conflict_name(it.target_at->name, label, ctx_.today,
                                                              [&](const std::string& f) { return here.contains(f); });
                // Added at once, so a second conflict in the same folder gets a different name.
                here.insert(path::fold(name));
                const std::string aside = p ? join(target(*p), name) : name;
                // In a read-only folder the conflict still becomes a KeepBoth, but without a
                // parent to upload the copy to, and a problem is reported for the copy.
                const bool may_upload = writable_from(list_, p, ctx_.root_writable);
                if (!may_upload) push(Action::Problem{aside, actions::Problem::read_only()});
                std::optional<Parent> copy_parent;
                if (may_upload) copy_parent = parent_of(i);
                push(Action::KeepBoth{std::move(copy_parent), it.node_id.value_or(std::string()), version, to, aside,
                                      it.detail == Detail::MaybeSame});
                break;
            }
            }
            content_done_.insert(i);
            if (later_moves_.contains(i)) plan_.push_back(move_remote(i));
        }
    }

    // Brings the base up to date for items that are on both sides and needed no other action, such
    // as a file that was renamed alike on both.
    void base_records() {
        for (Index i : order_) {
            const Item& it = at(i);
            if (!it.node_id || content_done_.contains(i) || placed_.contains(i) || remote_placed_.contains(i)) continue;
            if (!it.local || !it.remote_at || it.unwritable) continue;
            bool record = !it.base || (!it.base_at && it.target_at) || it.base_at != it.target_at;
            if (!record) {
                // Hashes decide where both are known; otherwise size and time must both match. So
                // only the hash branch can find equal content with a new time, say 1000 in the
                // base and 2000 on disk, and have it recorded.
                const bool same = (it.local->hash && it.base->hash)
                                      ? *it.local->hash == *it.base->hash
                                      : it.local->size == it.base->size && it.local->mtime_ms == it.base->mtime_ms;
                record = same && it.local->mtime_ms != it.base->mtime_ms;
            }
            if (record) push(Action::RecordBase{*it.node_id, target(i)});
        }
    }

    void folder_removals() {
        std::vector<std::pair<std::string, Index>> folders;
        // The path comes from sim_, not from the scan, since clear_way may have moved the folder
        // meanwhile.
        for (Index i = 0; i < list_.size(); ++i)
            if (at(i).is(Verdict::RemoveLocalFolder))
                if (auto p = sim_.present(i)) folders.emplace_back(std::string(*p), i);
        // Deepest first, so that a/b is removed before a.
        std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
            const auto da = vfs::depth(a.first), db = vfs::depth(b.first);
            return da != db ? da > db : a.first < b.first;
        });
        for (auto& [p, i] : folders) push(Action::RemoveLocalFolder{p, at(i).node_id});
    }

    const std::vector<Item>& list_;
    const PlanContext& ctx_;
    PathMap targets_;
    std::vector<Index> order_;
    vfs::Vfs sim_;
    std::set<Index> placed_, remote_placed_, content_done_, later_moves_;
    mutable std::optional<std::unordered_set<std::string>> target_folded_;
    std::uint64_t moved_aside_ = 0;
    actions::Plan plan_;
};

}  // namespace

// Expects verdicts, details and targets to be decided already, as nothing here fills them in.
actions::Plan emit(const std::vector<Item>& items, const std::vector<std::pair<std::string, std::string>>& cant_sync,
                   const PlanContext& ctx) {
    return Emitter(items, ctx).run(cant_sync);
}

}  // namespace quorvy::team_drive::plan
