#pragma once
// The executor: carries out one pass's plan against the drive folder, team
// storage and the drive tables, one action after another in plan order,
// keeping its base, remote tree and the pass's local index in step with every
// change. Nothing is written through a symbolic link, and nothing it parks in
// the work folder's "moving" folder stays hidden there after the run.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/db/connection.hpp"
#include "team_drive/core/local_ops.hpp"
#include "team_drive/core/remote_tree.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/exec/settle.hpp"
#include "team_drive/plan/access_loss.hpp"
#include "team_drive/plan/actions.hpp"
#include "team_drive/remote/remote.hpp"

namespace quorvy::team_drive::exec {

namespace fs = std::filesystem;
using actions::Action;
using local_ops::Stamp;
using model::BaseEntry;
using model::RemoteNode;
using remote::Control;
using remote::DriveRemote;

// One action's failure code.
using Step = std::expected<void, std::string>;
template <class T>
using StepOf = std::expected<T, std::string>;

struct ExecSetup {
    std::string team_id;
    fs::path root;
    fs::path lost_dir;
    std::string label;  // already made safe
    std::string today;  // "YYYY-MM-DD"
    // The application's own folders: a copy into the lost-access folder is
    // refused when that folder has become one of them.
    std::vector<fs::path> app_roots = {};
};

class Exec {
public:
    // Loads the team's base; fails with the database error.
    static std::expected<Exec, std::string> create(ExecSetup setup, sync::Connection& conn, DriveRemote& remote,
                                                   const Control& control, scan::LocalIndex& index,
                                                   remote_tree::RemoteTree tree);
    // The same over base rows the caller has just loaded (all of the team's).
    static Exec with_base(ExecSetup setup, sync::Connection& conn, DriveRemote& remote, const Control& control,
                          scan::LocalIndex& index, remote_tree::RemoteTree tree, std::vector<BaseEntry> base);
    // Runs the plan; fails only when saving the local index fails.
    std::expected<Report, std::string> run(const actions::Plan& plan, std::chrono::nanoseconds settle);
    // One action.
    Step exec(const Action& action);

    // A fetched version in the work folder with its content hash.
    struct Fetched {
        local_ops::TempPath temp;
        model::Hash hash{};
    };

private:
    Exec(ExecSetup setup, sync::Connection& conn, DriveRemote& remote, const Control& control,
         scan::LocalIndex& index, remote_tree::RemoteTree tree)
        : s_(std::move(setup)), conn_(&conn), remote_(&remote), control_(&control), index_(&index),
          tree_(std::move(tree)) {}

    fs::path at(std::string_view rel) const { return scan::abs_path(s_.root, rel); }

    // Arms.
    Step remove_local_file(const Action::RemoveLocalFile& a);
    Step move_to_lost_access(const Action::MoveToLostAccess& a);
    Step move_local(const Action::MoveLocal& a);
    Step create_local_folder(const Action::CreateLocalFolder& a);
    Step trash_remote(const Action::TrashRemote& a);
    Step move_remote(const Action::MoveRemote& a);
    Step create_remote_folder(const Action::CreateRemoteFolder& a);
    Step upload(const Action::Upload& a);
    Step download(const Action::Download& a);
    Step keep_both(const Action::KeepBoth& a);
    Step remove_local_folder(const Action::RemoveLocalFolder& a);

    // Base rows.
    StepOf<BaseEntry> entry(const std::string& node, const std::string& path, const Stamp& stamp) const;
    Step record(const std::string& node, const std::string& path, const Stamp& stamp);
    Step record_replacing(const std::optional<std::string>& replaced, const std::string& node,
                          const std::string& path, const Stamp& stamp);
    Step record_place(const std::string& node);
    Step forget(const std::string& node);
    // Remote mirror.
    Step mirror(const RemoteNode& node);
    static RemoteNode file_node(std::string node_id, std::string version_id, std::optional<std::string> parent_id,
                                std::string name, std::uint64_t size);
    StepOf<std::optional<std::string>> resolve(const actions::Parent& parent) const;
    // Local index.
    StepOf<Stamp> local_stamp(const std::string& path) const;
    void index_put(const std::string& path, model::Kind kind, const Stamp& stamp);
    void index_remove(const std::string& path);
    void index_move(const std::string& from, const std::string& to);
    // Local files.
    StepOf<Fetched> fetch(const std::string& node, const std::string& version);
    Step place(const std::string& node, Fetched fetched, const std::string& path);
    // Remote copies.
    Step conflict_copy(const std::string& path, const std::string& node, const std::string& upload_id,
                       const Stamp& stamp);
    Step upload_copy(const std::string& aside, const actions::Parent& copy_parent);

    // Moves what this run parked in the work folder and left there back out.
    void unpark();
    void mark_read_only();

    ExecSetup s_;
    sync::Connection* conn_;
    DriveRemote* remote_;
    const Control* control_;
    scan::LocalIndex* index_;
    remote_tree::RemoteTree tree_;
    std::map<std::string, BaseEntry> base_;
    actions::CreatedFolders created_;
    settle::Settled settled_;
    std::set<std::string> touched_;
    std::vector<access_loss::MovedToLost> moved_;
    // Parked path in the work folder to the path it came from.
    std::map<std::string, std::string> parked_;
    // Index entries of parked items, by their parked path, until they move on.
    std::map<std::string, model::LocalEntry> stash_;
    bool conflict_made_ = false;
};

// The failure code of a transfer error: local I/O errors by their I/O code.
std::string transfer_code(const remote::TransferError& e);

// What a worker finds in the work folder's "moving" folder at start goes to
// its base entry's place (matched by file id), else to the root, under a
// free name when taken. The number of entries moved out.
std::size_t recover_parked(const fs::path& root, const std::vector<BaseEntry>& base);

}  // namespace quorvy::team_drive::exec
