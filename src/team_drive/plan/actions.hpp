#pragma once
// The vocabulary that plan emission and the executor share: the actions of a
// pass with the small types inside them, the problems the planner reports,
// the failure codes an action can end with, and the report of a run.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "team_drive/core/local_ops.hpp"
#include "team_drive/plan/access_loss.hpp"
#include "team_files/transfer/wire.hpp"

namespace quorvy::team_drive::actions {

using local_ops::Stamp;

// The remote folder that an item goes into.
struct Parent {
    struct Root {
        bool operator==(const Root&) const = default;
    };
    struct Node {
        std::string id;
        bool operator==(const Node&) const = default;
    };
    // A folder that an earlier CreateRemoteFolder of the same plan creates.
    struct Created {
        std::string path;
        bool operator==(const Created&) const = default;
    };
    std::variant<Root, Node, Created> at;
    bool operator==(const Parent&) const = default;
};

// Relative path of each folder created in this pass to its new node id.
using CreatedFolders = std::map<std::string, std::string>;

struct UploadTo {
    // A new node; `replaces` names the node whose base row it takes over.
    struct New {
        Parent parent;
        std::string name;
        std::optional<std::string> replaces;
        bool operator==(const New&) const = default;
    };
    // A new version on top of the version the base knows.
    struct Existing {
        std::string node;
        std::string base_version;
        bool operator==(const Existing&) const = default;
    };
    std::variant<New, Existing> to;
    bool operator==(const UploadTo&) const = default;

    // None when a Created parent is not among the folders made so far.
    std::optional<team_files::transfer::wire::UploadTarget> to_target(const CreatedFolders& created) const;
};

// A condition the planner found that only needs to be shown.
struct Problem {
    enum class Kind { ReadOnly, CantSyncHere };
    Kind kind = Kind::ReadOnly;
    std::string reason;  // CantSyncHere: the name-rule code
    bool operator==(const Problem&) const = default;

    static Problem read_only() { return {Kind::ReadOnly, {}}; }
    static Problem cant_sync_here(std::string reason) { return {Kind::CantSyncHere, std::move(reason)}; }
    // "read_only", or "cant_sync_here:" and the reason.
    std::string code() const;
};

struct Action {
    struct Problem {
        std::string path;
        actions::Problem problem;
        bool operator==(const Problem&) const = default;
    };
    struct RemoveLocalFile {
        std::string path;
        std::optional<std::string> node;
        Stamp expect;
        bool operator==(const RemoveLocalFile&) const = default;
    };
    struct MoveToLostAccess {
        std::string path;
        std::optional<std::string> node;
        bool operator==(const MoveToLostAccess&) const = default;
    };
    struct MoveLocal {
        std::string from;
        std::string to;
        std::optional<std::string> node;
        bool case_only = false;
        bool operator==(const MoveLocal&) const = default;
    };
    struct CreateLocalFolder {
        std::string node;
        std::string path;
        bool operator==(const CreateLocalFolder&) const = default;
    };
    struct TrashRemote {
        std::string node;
        std::string path;
        bool operator==(const TrashRemote&) const = default;
    };
    struct MoveRemote {
        actions::Parent parent;
        std::string node;
        std::string name;
        std::string path;
        bool operator==(const MoveRemote&) const = default;
    };
    struct CreateRemoteFolder {
        actions::Parent parent;
        std::string path;
        std::string name;
        std::optional<std::string> replaces;
        bool operator==(const CreateRemoteFolder&) const = default;
    };
    struct Upload {
        UploadTo to;
        std::string path;
        bool operator==(const Upload&) const = default;
    };
    // expect none: nothing may exist at path; set: the file must still match.
    struct Download {
        std::string node;
        std::string version;
        std::string path;
        std::optional<Stamp> expect;
        bool operator==(const Download&) const = default;
    };
    // copy_parent none: the set-aside copy is not uploaded.
    struct KeepBoth {
        std::optional<actions::Parent> copy_parent;
        std::string node;
        std::string version;
        std::string path;
        std::string aside;
        bool compare_first = false;
        bool operator==(const KeepBoth&) const = default;
    };
    struct RecordBase {
        std::string node;
        std::string path;
        bool operator==(const RecordBase&) const = default;
    };
    struct Forget {
        std::string node;
        bool operator==(const Forget&) const = default;
    };
    struct RemoveLocalFolder {
        std::string path;
        std::optional<std::string> node;
        bool operator==(const RemoveLocalFolder&) const = default;
    };

    using Kind = std::variant<Problem, RemoveLocalFile, MoveToLostAccess, MoveLocal, CreateLocalFolder, TrashRemote,
                              MoveRemote, CreateRemoteFolder, Upload, Download, KeepBoth, RecordBase, Forget,
                              RemoveLocalFolder>;
    Kind what;
    bool operator==(const Action&) const = default;

    template <class T>
    const T* as() const { return std::get_if<T>(&what); }
};

using Plan = std::vector<Action>;

// The path that a failure of the action is reported under (empty for Forget).
std::string_view reported_path(const Action& action);
// Upload, Download and KeepBoth move file content.
bool is_transfer(const Action& action);

// Failure codes that the executor itself produces.
inline constexpr std::string_view kChangedLocally = "changed_locally";
inline constexpr std::string_view kAppearedLocally = "appeared_locally";
inline constexpr std::string_view kReappeared = "reappeared";
inline constexpr std::string_view kMovedAgain = "moved_again";
inline constexpr std::string_view kParentMissing = "parent_missing";
inline constexpr std::string_view kParentNotCreated = "parent_not_created";
inline constexpr std::string_view kNotInTree = "not_in_tree";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kNotStable = "not_stable";
inline constexpr std::string_view kNotEmpty = "not_empty";
inline constexpr std::string_view kSizeMismatch = "size_mismatch";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kDb = "db";
// Added by the run: cancelled before it ran, or stopped by an earlier
// "disk_full" or "read_only_volume".
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kStopped = "stopped";

}  // namespace quorvy::team_drive::actions

namespace quorvy::team_drive::exec {

// What one run of a plan did.
struct Report {
    std::vector<actions::Action> done;
    std::vector<std::pair<actions::Action, std::string>> failed;
    std::vector<std::pair<std::string, actions::Problem>> problems;
    std::optional<std::string> stop;
    std::optional<access_loss::AccessLoss> access_loss;
    bool conflict_made = false;
};

}  // namespace quorvy::team_drive::exec
