/*
 * Carries a plan out against the disk, the remote storage and the database. run waits for the
 * files to settle, sends the actions one by one through exec to the method for their kind, then
 * moves parked items back and saves the index paths that were touched. A method typically tests
 * the disk again, makes its change, and then brings the index, the remote tree and the base row
 * into line. That order matters: a base row is built from the tree and from the item on disk, so
 * both must be current before it is recorded.
 */
#include "team_drive/exec/exec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fs_guard/fs_guard.hpp"
#include "team_drive/core/copy_tree.hpp"
#include "team_drive/core/names.hpp"
#include "team_drive/core/readonly.hpp"
#include "team_drive/exec/beneath.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::exec {

namespace {

using io_codes::io_code;
using TransferError = remote::TransferError;

std::string code_of(const io_codes::IoError& e) { return std::string(io_code(e)); }
// Reads errno, so it has to be called straight after the failed call, before another one can
// overwrite it.
std::string errno_code() { return std::string(io_code(std::error_code(errno, std::generic_category()))); }
std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// True for the work folder itself and for what lies below it. The test for '/' keeps out a sibling
// whose name merely begins with the same text.
bool is_work_path(std::string_view p) {
    return p == local_ops::kWorkDir || (p.starts_with(local_ops::kWorkDir) && p.size() > local_ops::kWorkDir.size() &&
                                        p[local_ops::kWorkDir.size()] == '/');
}

// Deletes the file at rel below the root beneath its folder's descriptor,
// never following a link; errno is set when it fails.
bool delete_file(const fs::path& root, std::string_view rel) {
    auto parent = local_ops::parent_under(root, rel);
    if (!parent) return errno = parent.error().code.value(), false;
    return ::unlinkat(parent->fd(), parent->name(), 0) == 0;
}

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
};

// A move into the lost-access folder across file systems: the item at rel
// below the root is read beneath the root's descriptor and written beneath
// the descriptor of dest's folder (links inside copied as links, nothing
// followed), then removed beneath its own folder, while it is still the item
// that was copied. The error is an io code.
std::expected<void, std::string> copy_out(const fs::path& root, const std::string& rel, const fs::path& dest,
                                          const std::vector<fs::path>& app_roots) {
    auto code = [](int err) { return std::unexpected(std::string(io_code(std::error_code(err, std::generic_category())))); };
    auto copy_failed = [](const std::string& text) { return std::unexpected(transfer_code(TransferError::io(text))); };
    auto from = local_ops::parent_under(root, rel);
    if (!from) return std::unexpected(code_of(from.error()));
    // The destination folder must exist by now, since nothing here creates it; move_to_lost_access
    // does so beforehand.
    auto into = fs_guard::ReadFile::open(dest.parent_path(), app_roots);
    if (!into || !into->is_folder()) return code(ENOENT);
    const std::string name = dest.filename().string();
    const fs::path shown = scan::abs_path(root, rel);
    struct stat st {};
    // Taken before the open, without following a link: it decides between file and folder, and its
    // device and inode are compared with the opened item below.
    if (::fstatat(from->fd(), from->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return code(errno);
    const bool folder = S_ISDIR(st.st_mode);
    // Links, FIFOs, sockets and devices are refused at the top level.
    if (!folder && !S_ISREG(st.st_mode)) return code(EINVAL);
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the name since the
    // stat.
    auto source = fs_guard::open_beneath(from->fd(), from->name(), folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK);
    if (!source) return code(source.error().code);
    Closer source_closer{*source};
    struct stat opened {};
    if (::fstat(*source, &opened) != 0) return code(errno);
    // A different device or inode means that the name was given to another item between the stat
    // and the open, so nothing is copied or removed.
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return code(ESTALE);
    if (folder) {
        // mkdirat fails with EEXIST on a taken name, so the copy is not merged into a folder that
        // is already there.
        if (::mkdirat(into->fd(), name.c_str(), 0700) != 0) return code(errno);
        auto target = fs_guard::open_beneath(into->fd(), name, O_RDONLY | O_DIRECTORY);
        if (!target) return code(target.error().code);
        Closer target_closer{*target};
        if (auto copied = copy_tree::copy_beneath(*source, shown, *target, dest); !copied) return copy_failed(copied.error());
        // Reached after a complete copy, so a failed copy leaves the source in place. The id from
        // the first stat tells the removal which folder is meant.
        if (auto gone = fs_guard::remove_tree_at(from->fd(), from->name(), fs_guard::FileId{st.st_dev, st.st_ino}); !gone)
            return code(gone.error().code);
        return {};
    }
    if (auto copied = copy_tree::copy_file(*source, shown, into->fd(), name.c_str(), dest, opened); !copied)
        return copy_failed(copied.error());
    if (::unlinkat(from->fd(), from->name(), 0) != 0) return code(errno);
    return {};
}

}  // namespace

// Errors of other kinds carry their own code. For Io there is just the text, which is searched for
// the system's message of each errno in the table; run depends on the result to recognise a full
// disk or a read-only volume.
std::string transfer_code(const TransferError& e) {
    if (e.kind != TransferError::Kind::Io) return e.code();
    // A local write failure carries the system's text; map it back.
    static constexpr std::pair<int, std::string_view> kByErrno[] = {
        {ENOSPC, io_codes::kDiskFull},       {EDQUOT, io_codes::kDiskFull}, {EROFS, io_codes::kReadOnlyVolume},
        {EACCES, io_codes::kLockedOrDenied}, {EPERM, io_codes::kLockedOrDenied}, {ENOENT, io_codes::kMissing},
        {EEXIST, io_codes::kExists},
    };
    // The first match in table order wins: a text containing the system's message for ENOSPC gives
    // kDiskFull. A text that matches no row ends as kIo.
    for (const auto& [err, code] : kByErrno)
        if (e.text.find(std::generic_category().message(err)) != std::string::npos) return std::string(code);
    return std::string(io_codes::kIo);
}

std::expected<Exec, std::string> Exec::create(ExecSetup setup, sync::Connection& conn, DriveRemote& remote,
                                              const Control& control, scan::LocalIndex& index,
                                              remote_tree::RemoteTree tree) {
    auto base = state::load_base(conn, setup.team_id);
    if (!base) return std::unexpected(base.error());
    return with_base(std::move(setup), conn, remote, control, index, std::move(tree), std::move(*base));
}

Exec Exec::with_base(ExecSetup setup, sync::Connection& conn, DriveRemote& remote, const Control& control,
                     scan::LocalIndex& index, remote_tree::RemoteTree tree, std::vector<BaseEntry> base) {
    Exec out(std::move(setup), conn, remote, control, index, std::move(tree));
    // Base rows are read in node order: each goes at the end.
    for (auto& b : base) {
        // Copied first, because the entry it belongs to is moved away in the next statement. The
        // end() hint saves time for sorted rows, and rows in another order would still be stored
        // correctly.
        std::string id = b.node_id;
        out.base_.insert_or_assign(out.base_.end(), std::move(id), std::move(b));
    }
    return out;
}

std::expected<Report, std::string> Exec::run(const actions::Plan& plan, std::chrono::nanoseconds settle) {
    Report report;
    // One wait covers the whole plan, before the first action. If it ends without a result,
    // nothing has been changed and the whole plan is reported as cancelled.
    auto settled = settle::Settled::wait(s_.root, plan, settle, *control_);
    if (!settled) {
        for (const auto& a : plan) report.failed.emplace_back(a, std::string(actions::kCancelled));
        return report;
    }
    settled_ = std::move(*settled);
    for (const auto& a : plan) {
        // Problems need no work, so they are tested first and still reach the report after a
        // cancellation or a stop.
        if (const auto* p = a.as<Action::Problem>()) {
            report.problems.emplace_back(p->path, p->problem);
            continue;
        }
        // The loop goes on after a cancellation or a stop so that the remaining actions are
        // entered as failed with that reason.
        if (control_->cancelled()) {
            report.failed.emplace_back(a, std::string(actions::kCancelled));
            continue;
        }
        if (report.stop) {
            report.failed.emplace_back(a, std::string(actions::kStopped));
            continue;
        }
        auto r = exec(a);
        if (r) {
            report.done.push_back(a);
            continue;
        }
        // A full disk or a read-only volume would hit the following actions too, so it ends the
        // work. Another failure costs just its own action. The code is copied here because the
        // next statement moves it out.
        if (r.error() == io_codes::kDiskFull || r.error() == io_codes::kReadOnlyVolume) report.stop = r.error();
        report.failed.emplace_back(a, std::move(r.error()));
    }
    // These run after a cancelled or stopped plan as well, and before touched_ is emptied, so that
    // paths touched on the way out are saved with the rest.
    unpark();
    mark_read_only();

    std::vector<model::LocalEntry> kept;
    std::vector<std::string> deleted;
    // A touched path that is still in the index is saved, and one that is not is deleted from the
    // table. After a move from "a" to "b" both are touched: "a" is deleted and "b" is saved. The
    // exchange leaves the set empty for a later run.
    for (const auto& p : std::exchange(touched_, {})) {
        if (auto e = index_->entries.find(p); e != index_->entries.end()) kept.push_back(e->second);
        else deleted.push_back(p);
    }
    if (auto saved = state::save_local(*conn_, s_.team_id, kept, deleted); !saved) return std::unexpected(saved.error());

    report.access_loss = access_loss::AccessLoss::from_done(report.done, tree_.gone, moved_, s_.lost_dir);
    report.conflict_made = conflict_made_;
    return report;
}

// Picks the method by the action's type at compile time. A kind without a branch of its own falls
// to the last one, and compiles just if remove_local_folder accepts it.
Step Exec::exec(const Action& action) {
    return std::visit(
        [this](const auto& a) -> Step {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Action::Problem>) return {};
            else if constexpr (std::is_same_v<T, Action::RemoveLocalFile>) return remove_local_file(a);
            else if constexpr (std::is_same_v<T, Action::MoveToLostAccess>) return move_to_lost_access(a);
            else if constexpr (std::is_same_v<T, Action::MoveLocal>) return move_local(a);
            else if constexpr (std::is_same_v<T, Action::CreateLocalFolder>) return create_local_folder(a);
            else if constexpr (std::is_same_v<T, Action::TrashRemote>) return trash_remote(a);
            else if constexpr (std::is_same_v<T, Action::MoveRemote>) return move_remote(a);
            else if constexpr (std::is_same_v<T, Action::CreateRemoteFolder>) return create_remote_folder(a);
            else if constexpr (std::is_same_v<T, Action::Upload>) return upload(a);
            else if constexpr (std::is_same_v<T, Action::Download>) return download(a);
            else if constexpr (std::is_same_v<T, Action::KeepBoth>) return keep_both(a);
            else if constexpr (std::is_same_v<T, Action::RecordBase>) {
                // Nothing is moved or sent here: the item on disk is stamped as it is now and
                // written to the base under the node.
                auto stamp = local_stamp(a.path);
                if (!stamp) return std::unexpected(stamp.error());
                return record(a.node, a.path, *stamp);
            } else if constexpr (std::is_same_v<T, Action::Forget>) return forget(a.node);
            else return remove_local_folder(a);
        },
        action.what);
}

Step Exec::remove_local_file(const Action::RemoveLocalFile& a) {
    if (!beneath::real_parent(s_.root, a.path)) return fail(actions::kMissing);
    // Compares the file with the state the plan was made from, so that an edit made since then is
    // kept and reported instead of deleted.
    if (!local_ops::still_is(s_.root, a.path, a.expect)) return fail(actions::kChangedLocally);
    readonly::make_writable(s_.root, a.path);
    if (!delete_file(s_.root, a.path)) return std::unexpected(errno_code());
    // The index follows the disk, after the deletion has succeeded. An action without a node has
    // no base row to forget.
    index_remove(a.path);
    if (a.node) return forget(*a.node);
    return {};
}

Step Exec::move_to_lost_access(const Action::MoveToLostAccess& a) {
    if (!beneath::real_parent(s_.root, a.path)) return fail(actions::kMissing);
    // Keeps the item's relative path below the lost-access folder, under a free name, so that an
    // item already there is not overwritten.
    const fs::path dest = local_ops::free_path(scan::abs_path(s_.lost_dir, a.path));
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(std::string(io_code(ec)));
    readonly::make_writable(s_.root, a.path);
    // rename takes a root and a path below it, so dest is turned back into a relative path. The
    // same value goes into moved_, from which run builds the access-loss report.
    auto rel = local_ops::rel_to(s_.lost_dir, dest);
    if (!rel || rel->empty()) return fail(io_codes::kIo);
    // The kind of error is not looked at: a failed rename leads to copy_out, whose code is then
    // the one reported.
    if (auto moved = local_ops::rename(s_.root, a.path, s_.lost_dir, *rel, false); !moved) {
        // Another file system: copy, then delete the source.
        if (auto copied = copy_out(s_.root, a.path, dest, s_.app_roots); !copied) return copied;
    }
    // The item has left the drive folder, so its entry and those below it go.
    index_remove(a.path);
    moved_.push_back({a.path, *rel});
    if (a.node) return forget(*a.node);
    return {};
}

Step Exec::move_local(const Action::MoveLocal& a) {
    // The source needs an existing parent, while missing levels above the target are accepted.
    if (!beneath::real_parent(s_.root, a.from) || !beneath::creatable_parent(s_.root, a.to)) return fail(actions::kMissing);
    if (auto r = local_ops::rename(s_.root, a.from, s_.root, a.to, a.case_only); !r)
        return std::unexpected(code_of(r.error()));
    index_move(a.from, a.to);
    // Remembers where an item parked in the work folder came from until it moves on. To swap "a"
    // and "b", "a" is parked, "b" moves to "a", and the parked item moves to "b"; the last step
    // clears the note. What is still noted when the plan ends is left for unpark.
    if (is_work_path(a.to)) parked_.insert_or_assign(a.to, a.from);
    else if (is_work_path(a.from)) parked_.erase(a.from);
    // A parked item keeps its old base row, since its place there is temporary. On the final move
    // record_place takes name and parent from the remote tree.
    if (is_work_path(a.to) || !a.node) return {};
    if (base_.contains(*a.node)) return record_place(*a.node);
    return {};
}

Step Exec::create_local_folder(const Action::CreateLocalFolder& a) {
    if (!beneath::real_parent(s_.root, a.path)) return fail(actions::kMissing);
    // Made beneath its folder's descriptor, so a folder swapped for a link
    // since the test gets nothing.
    auto parent = local_ops::parent_under(s_.root, a.path);
    if (!parent) return std::unexpected(code_of(parent.error()));
    if (::mkdirat(parent->fd(), parent->name(), 0777) != 0) {
        // Saved at once, because real_folder makes system calls of its own that can change errno.
        const int err = errno;
        // An existing real folder will do; a link to one will not.
        if (err != EEXIST || !beneath::real_folder(s_.root, a.path))
            return std::unexpected(std::string(io_code(std::error_code(err, std::generic_category()))));
    }
    // Folders are recorded with an empty stamp, as local_stamp does for them too.
    const Stamp folder{};
    index_put(a.path, model::Kind::Folder, folder);
    return record(a.node, a.path, folder);
}

Step Exec::trash_remote(const Action::TrashRemote& a) {
    // The plan trashes what the scan found gone; anything at the path now,
    // on disk or in the index as this run left it, came back.
    if (local_ops::exists(at(a.path))) return fail(actions::kReappeared);
    if (index_->entries.contains(a.path)) return fail(actions::kReappeared);
    // The slash makes the search land on the first entry below the folder. For "a", the key
    // "a.txt" sorts before "a/" and is skipped, "a/x" is found, and "ab" fails the prefix test.
    if (auto it = index_->entries.lower_bound(a.path + "/");
        it != index_->entries.end() && it->first.starts_with(a.path + "/"))
        return fail(actions::kReappeared);
    // The remote call comes first: if it fails, the table, the tree and the base still describe
    // the node as it is.
    if (auto r = remote_->trash(a.node); !r) return std::unexpected(transfer_code(r.error()));
    if (auto r = state::drop_remote_node(*conn_, s_.team_id, a.node); !r) return fail(actions::kDb);
    tree_.nodes.erase(a.node);
    return forget(a.node);
}

Step Exec::move_remote(const Action::MoveRemote& a) {
    // The move was planned from the item's place on disk. If it is no longer there, the remote
    // side is left alone.
    if (!local_ops::exists(at(a.path))) return fail(actions::kMovedAgain);
    auto parent = resolve(a.parent);
    if (!parent) return std::unexpected(parent.error());
    auto node = tree_.nodes.find(a.node);
    if (node == tree_.nodes.end()) return fail(actions::kNotInTree);
    // Just what differs from the tree is sent. If neither parent nor name differs, the remote call
    // is skipped and the base row alone is brought up to date.
    const bool new_parent = node->second.parent_id != *parent;
    const bool new_name = node->second.name != a.name;
    if (new_parent || new_name) {
        // Left at its default when the parent stays. *parent can itself be empty, which stands for
        // the root, so "no change" and "to the root" have to be told apart.
        remote::NewParent np;
        if (new_parent) np = *parent;
        auto moved = remote_->move_node(a.node, np, new_name ? std::optional<std::string>(a.name) : std::nullopt);
        if (!moved) return std::unexpected(transfer_code(moved.error()));
        // Must come before record_place, which reads the new name and parent from the tree.
        if (auto m = mirror(*moved); !m) return m;
    }
    if (base_.contains(a.node)) return record_place(a.node);
    return {};
}

Step Exec::create_remote_folder(const Action::CreateRemoteFolder& a) {
    auto parent = resolve(a.parent);
    if (!parent) return std::unexpected(parent.error());
    if (!beneath::real_folder(s_.root, a.path)) return fail(actions::kMissing);
    auto made = remote_->create_folder(*parent, a.name);
    if (!made) return std::unexpected(transfer_code(made.error()));
    // Lets later actions that name this path as their parent find the new id through resolve or
    // to_target. Noted before the database is written, so a failure there does not hide the folder
    // from them.
    created_.insert_or_assign(a.path, made->node_id);
    if (auto m = mirror(*made); !m) return m;
    return record_replacing(a.replaces, made->node_id, a.path, Stamp{});
}

Step Exec::upload(const Action::Upload& a) {
    // Gives the size and time of the settled file, which the stamps below are built from.
    auto settled = settled_.stable(s_.root, a.path);
    if (!settled) return std::unexpected(settled.error());
    const fs::path p = at(a.path);
    // Hashed and sent from one descriptor, opened beneath the root through no link.
    const int source = beneath::open_file(s_.root, a.path);
    if (source < 0) return fail(actions::kLocked);
    // Closes the descriptor on each of the many returns below; the test above has already ruled
    // out a negative one.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{source};
    auto hash = scan::hash_open(source);
    if (!hash) return fail(actions::kLocked);
    // Fails when the target's parent was to be created by this run and is not in created_.
    auto target = a.to.to_target(created_);
    if (!target) return fail(actions::kParentNotCreated);
    auto stored = remote_->upload(source, *target, *control_);
    const auto* existing = std::get_if<actions::UploadTo::Existing>(&a.to.to);
    if (!stored) {
        const auto& e = stored.error();
        // With an upload id and an existing node the content goes on to conflict_copy, under a
        // stamp without a hash. A new file has no node to make a conflict copy for, and a conflict
        // without an id is reported like other transfer errors.
        if (e.kind == TransferError::Kind::Conflict && e.upload_id) {
            if (!existing) return fail(actions::kConflict);
            return conflict_copy(a.path, existing->node, *e.upload_id,
                                 Stamp{settled->first, settled->second, std::nullopt});
        }
        return std::unexpected(transfer_code(e));
    }
    // The hash is added if the file still has its settled size and time after the transfer. If 100
    // bytes were settled and the file now has 120, the stamp keeps 100 and no hash, so local_stamp
    // will not reuse it and hashes the file again.
    Stamp stamp{settled->first, settled->second, std::nullopt};
    if (auto again = local_ops::stamp_at(p, std::nullopt);
        again && again->size == stamp.size && again->mtime_ms == stamp.mtime_ms)
        stamp.hash = *hash;
    std::optional<std::string> replaces;
    if (existing) {
        auto node = tree_.nodes.find(existing->node);
        if (node == tree_.nodes.end()) return fail(actions::kNotInTree);
        // Just version and size change; name and parent stay as the tree has them.
        RemoteNode copy = node->second;
        copy.version_id = stored->version_id;
        copy.size = settled->first;
        if (auto m = mirror(copy); !m) return m;
    } else {
        const auto& fresh = std::get<actions::UploadTo::New>(a.to.to);
        auto parent = resolve(fresh.parent);
        if (!parent) return std::unexpected(parent.error());
        // The tree must hold the new node before record_replacing, which builds the base row from
        // it.
        if (auto m = mirror(file_node(stored->node_id, stored->version_id, *parent, fresh.name, settled->first)); !m)
            return m;
        replaces = fresh.replaces;
    }
    index_put(a.path, model::Kind::File, stamp);
    return record_replacing(replaces, stored->node_id, a.path, stamp);
}

Step Exec::download(const Action::Download& a) {
    if (!beneath::real_parent(s_.root, a.path)) return fail(actions::kParentMissing);
    // Fetched before the local file is tested, so that the time a transfer takes does not lie
    // between the test and the placing.
    auto fetched = fetch(a.node, a.version);
    if (!fetched) return std::unexpected(fetched.error());
    const fs::path p = at(a.path);
    // Without an expected state the path must still be free; with one, the file there must still
    // match it.
    if (!a.expect) {
        if (local_ops::exists(p)) return fail(actions::kAppearedLocally);
    } else if (!local_ops::still_is(s_.root, a.path, *a.expect)) {
        return fail(actions::kChangedLocally);
    }
    return place(a.node, std::move(*fetched), a.path);
}

Step Exec::keep_both(const Action::KeepBoth& a) {
    if (!beneath::real_parent(s_.root, a.path) || !beneath::creatable_parent(s_.root, a.aside))
        return fail(actions::kParentMissing);
    // Fetched before the local file is touched, so a failed transfer leaves it under its own name.
    auto fetched = fetch(a.node, a.version);
    if (!fetched) return std::unexpected(fetched.error());
    // Taken before the rename, while the file and its index entry are still at this path; the hash
    // is needed for the comparison below.
    auto stamp = local_stamp(a.path);
    if (!stamp) return std::unexpected(stamp.error());
    readonly::make_writable(s_.root, a.path);
    if (auto r = local_ops::rename(s_.root, a.path, s_.root, a.aside, false); !r)
        return std::unexpected(code_of(r.error()));
    index_move(a.path, a.aside);
    // Kept aside because the next statement moves fetched away.
    const model::Hash fetched_hash = fetched->hash;
    if (auto placed = place(a.node, std::move(*fetched), a.path); !placed) {
        // Puts the local file back under its name when the fetched one could not be placed. The
        // index follows just if that rename worked, so it keeps showing where the file is.
        if (local_ops::rename(s_.root, a.aside, s_.root, a.path, false)) index_move(a.aside, a.path);
        return placed;
    }
    // Equal hashes mean that both sides hold the same content, so the set-aside copy is deleted
    // and nothing is uploaded.
    if (a.compare_first && stamp->hash && *stamp->hash == fetched_hash) {
        if (!delete_file(s_.root, a.aside)) return std::unexpected(errno_code());
        index_remove(a.aside);
        return {};
    }
    // A failed upload of the copy is left to a later pass, which finds it
    // as a new local file.
    if (a.copy_parent) (void)upload_copy(a.aside, *a.copy_parent);
    return {};
}

Step Exec::remove_local_folder(const Action::RemoveLocalFolder& a) {
    const fs::path p = at(a.path);
    // A folder that is already gone counts as removed: the index and the base are still cleared.
    if (local_ops::exists(p)) {
        if (!beneath::real_folder(s_.root, a.path)) return fail(actions::kMissing);
        auto removed = local_ops::remove_dir_if_empty(s_.root, a.path);
        if (!removed) return std::unexpected(code_of(removed.error()));
        // Two layers of result: an error above is a failed system call, while false here means
        // that the folder still has something in it.
        if (!*removed) return fail(actions::kNotEmpty);
    }
    index_remove(a.path);
    if (a.node) return forget(*a.node);
    return {};
}

}  // namespace quorvy::team_drive::exec
