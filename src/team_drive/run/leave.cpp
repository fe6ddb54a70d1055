/*
 * Builds a last plan for a team the user no longer has and carries it out on the local side.
 * leave_team rescans the whole folder, swaps the stored remote listing for an empty one and lets
 * the ordinary reconcile decide what that means for each file. Actions that would touch storage
 * are filtered out before exec runs the rest. The root folder and the stored state are cleared
 * only after a run without failures; otherwise they stay, so that a later pass can go on from
 * them.
 */
#include "team_drive/run/leave.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "team_drive/core/names.hpp"
#include "team_drive/exec/exec.hpp"
#include "team_drive/plan/reconcile.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::leave {

namespace {

using actions::Action;
using pass::PassError;

// An empty listing makes unsynced local files look like something to upload and missing ones like
// something to fetch. The team's storage no longer accepts either, so these kinds never reach the
// plan; KeepBoth goes with them.
bool acts_on_storage(const Action& a) {
    return a.as<Action::TrashRemote>() || a.as<Action::MoveRemote>() || a.as<Action::CreateRemoteFolder>() ||
           a.as<Action::Upload>() || a.as<Action::Download>() || a.as<Action::KeepBoth>();
}

access_loss::AccessLoss nothing_left(const pass::DriveConfig& config) {
    access_loss::AccessLoss out;
    out.removed_from_team = true;
    out.lost_dir = config.lost_dir;
    return out;
}

// The root goes when nothing but clutter is left in it: emptied through the
// pass's name for it, then removed beneath its parent while it is still the
// folder that was checked (an rmdir, so nothing else can go with it).
void remove_root_if_empty(const std::filesystem::path& root, const fs_guard::StoredRoot& chosen) {
    auto only = local_ops::remove_clutter(root, "");
    if (!only || !*only) return;
    auto parent = fs_guard::open_parent_without_links(chosen.path);
    if (!parent) return;
    struct stat st {};
    // Device and inode are compared without following a link, so a folder or link put at the name
    // since the check does not match and is left alone.
    if (::fstatat(parent->fd(), parent->name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        fs_guard::FileId{st.st_dev, st.st_ino} != chosen.id)
        return;
    (void)::unlinkat(parent->fd(), parent->name(), AT_REMOVEDIR);
}

}  // namespace

pass::PassOutcome leave_team(sync::Connection& conn, remote::DriveRemote& remote, const pass::DriveConfig& config,
                             scan::LocalIndex& index, const std::string& today, const remote::Control& control) {
    const std::string& team = config.team_id;
    auto delta = index.refresh(config.root, {""});
    if (!delta) {
        // Only a root that is gone counts as a finished leave: there are no files to move, so the
        // state is forgotten at once. Another scan failure returns an error and changes nothing
        // stored.
        if (!delta.error().root_gone()) return std::unexpected(PassError::scan(delta.error().text));
        if (auto r = state::forget_team(conn, team); !r) return std::unexpected(PassError::db(r.error()));
        index = scan::LocalIndex{};
        pass::PassResult out;
        out.report.access_loss = nothing_left(config);
        out.left = true;
        return out;
    }
    if (auto r = state::save_local(conn, team, index.entries_of(delta->changed), delta->removed); !r)
        return std::unexpected(PassError::db(r.error()));
    auto cursor = state::cursor(conn, team);
    if (!cursor) return std::unexpected(PassError::db(cursor.error()));
    // The stored cursor is written back unchanged; just the listing is emptied. It has to happen
    // before load_remote, whose tree is what reconcile compares the base and the disk with.
    if (auto r = state::replace_listing(conn, team, {}, cursor->since); !r) return std::unexpected(PassError::db(r.error()));
    auto base = state::load_base(conn, team);
    if (!base) return std::unexpected(PassError::db(base.error()));
    auto tree = state::load_remote(conn, team);
    if (!tree) return std::unexpected(PassError::db(tree.error()));

    const std::string label = names::safe_label(config.label);
    plan::PlanContext ctx{label, today, false, true, config.name_rules};
    actions::Plan plan;
    for (auto& a : reconcile::reconcile(*base, index.snapshot(), *tree, ctx))
        if (!acts_on_storage(a)) plan.push_back(std::move(a));

    auto ex = exec::Exec::create({team, config.root, config.lost_dir, label, today, config.app_roots}, conn, remote, control, index,
                                 std::move(*tree));
    if (!ex) return std::unexpected(PassError::db(ex.error()));
    auto report = ex->run(plan, config.settle);
    if (!report) return std::unexpected(PassError::db(report.error()));

    const bool clean = report->failed.empty();
    // The stored state goes last, after the folder. With even one failed action the base rows and
    // the index are kept, since they tell synced copies from the user's own files on the next try.
    if (clean) {
        (void)local_ops::remove_below(config.root, local_ops::kWorkDir);
        if (config.stored_root) remove_root_if_empty(config.root, *config.stored_root);
        if (auto r = state::forget_team(conn, team); !r) return std::unexpected(PassError::db(r.error()));
        index = scan::LocalIndex{};
    }
    // A loss found by the run has the details and wins over the bare one; both end up marked as
    // removed from the team.
    access_loss::AccessLoss loss = report->access_loss ? *report->access_loss : nothing_left(config);
    loss.removed_from_team = true;
    pass::PassResult out;
    out.report = std::move(*report);
    out.report.access_loss = std::move(loss);
    out.left = clean;
    return out;
}

}  // namespace quorvy::team_drive::leave
