/*
 * Decides what a pass should do with one item by comparing its local, remote and base sides.
 * decide_item walks numbered cases and returns at the first that fits, so each case relies on
 * those above being ruled out; the helpers that dereference the base are called only once it is
 * known to exist. The result is written into the item as verdict, target place and detail.
 */
#include "team_drive/plan/decide.hpp"

#include "team_drive/plan/plan.hpp"

namespace quorvy::team_drive::decide {

using items::Detail;
using items::Item;
using items::Verdict;
using model::Kind;

namespace {

// The local content is what the base recorded (always true without a
// local file).
bool local_same(const Item& it) {
    if (!it.local || it.kind == Kind::Folder) return true;
    // Hashes decide when both sides have one, so a file that was only touched stays the same;
    // otherwise size and mtime must both match.
    if (it.local->hash && it.base->hash) return *it.local->hash == *it.base->hash;
    return it.local->size == it.base->size && it.local->mtime_ms == it.base->mtime_ms;
}

bool remote_changed(const Item& it) {
    if (!it.remote || it.kind == Kind::Folder) return false;
    return it.base->version_id != it.remote->version_id;
}

void set(Item& it, Verdict v, std::optional<items::Place> target = std::nullopt, Detail d = Detail::None) {
    // All three fields are written each time, so no target or detail from an earlier decision
    // survives.
    it.verdict = v;
    it.target_at = std::move(target);
    it.detail = d;
}

Detail both_changed(const Item& it) {
    // Equal sizes only hint at equal content: 10 and 10 bytes give MaybeSame, 10 and 12 give
    // Conflict.
    return it.local->size == it.remote->size ? Detail::MaybeSame : Detail::Conflict;
}

}  // namespace

void decide_item(std::vector<Item>& items, items::Index i, bool root_writable) {
    Item& it = items[i];
    const bool file = it.kind == Kind::File;
    if (!it.node_id) {  // 1
        set(it, Verdict::Sync, it.local_at, file ? Detail::UploadNew : Detail::None);
        return;
    }
    if (!it.base) {
        if (!it.remote_at) return set(it, Verdict::Forget);  // 2
        if (!it.local) return set(it, Verdict::Sync, it.remote_at, file ? Detail::Download : Detail::None);  // 3
        return set(it, Verdict::Sync, it.remote_at, file ? both_changed(it) : Detail::None);  // 4
    }
    const bool can_edit = it.remote && it.remote->can_edit;
    const bool remote_moved = it.remote_at != it.base_at;
    if (!it.remote_at && !it.local) return set(it, Verdict::Forget);  // 5
    if (it.remote_at && !it.local) {
        // A local deletion reaches the remote only if the remote item is editable and has neither
        // changed nor moved since the base. With base version v1 and remote v2, the file is
        // downloaded again instead.
        if (!it.base_at || remote_changed(it) || !can_edit || remote_moved)  // 6, 7
            return set(it, Verdict::Sync, it.remote_at, file ? Detail::Download : Detail::None);
        return set(it, Verdict::TrashRemote);  // 8
    }
    const bool same = local_same(it);
    const bool local_moved = it.local_at != it.base_at;
    if (!it.remote_at) {
        if (it.gone) {  // 9
            if (!file) return set(it, Verdict::RemoveLocalFolder);
            return set(it, same ? Verdict::RemoveLocalFile : Verdict::ToLostAccess);
        }
        if (!file) return set(it, Verdict::RemoveLocalFolder);                     // 10
        if (same && !local_moved) return set(it, Verdict::RemoveLocalFile);        // 11
        return set(it, Verdict::Sync, it.local_at, Detail::UploadNew);              // 12
    }
    // 13: a remote move always wins over a local one.
    std::optional<items::Place> target = it.remote_at;
    // The local place is taken only if the remote one did not move and both the item and the new
    // parent are writable: base A, local B, remote A gives B, while remote C gives C.
    if (it.base_at && local_moved && can_edit && !remote_moved && it.local_at &&
        plan::writable_from(items, it.local_at->parent, root_writable))
        target = it.local_at;
    Detail detail = Detail::None;
    if (file) {
        const bool changed = remote_changed(it);
        if (same) detail = changed ? Detail::Download : Detail::None;
        else if (changed) detail = both_changed(it);
        else detail = can_edit ? Detail::UploadVersion : Detail::Conflict;
    }
    set(it, Verdict::Sync, target, detail);
}

}  // namespace quorvy::team_drive::decide
