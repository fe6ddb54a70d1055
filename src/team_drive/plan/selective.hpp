#pragma once
// Selective sync: nothing at or below an unticked folder is synchronised.
// `split` cuts a pass's three views into the part that is reconciled and the
// clean-up of the rest; `unsynced_on_disk` lists what would stay on disk.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "team_drive/core/model.hpp"
#include "team_drive/core/remote_tree.hpp"
#include "team_drive/plan/actions.hpp"

namespace quorvy::team_drive::selective {

namespace fs = std::filesystem;
using model::BaseEntry;
using model::LocalEntry;
using remote_tree::RemoteTree;

using Excluded = std::set<std::string>;
using ParentMap = std::map<std::string, std::optional<std::string>>;

struct SelectiveSplit {
    std::vector<BaseEntry> base;
    std::vector<LocalEntry> local;
    actions::Plan actions;
    std::vector<std::string> kept;  // files under unticked folders that stay
    RemoteTree remote;
};

// The node or one of its ancestors is excluded (a parent cycle answers false).
bool under(const std::string& id, const Excluded& excluded, const ParentMap& parents);
bool under(const std::string& id, const Excluded& excluded, const std::map<std::string, model::RemoteNode>& nodes);
// The path or one of its ancestor folders is in the set of folded paths.
bool within_any(std::string_view path, const std::set<std::string>& folded);
// Node id to relative path, for base entries whose parent chain resolves.
std::map<std::string, std::string> base_paths(const std::vector<BaseEntry>& base);

SelectiveSplit split(std::vector<BaseEntry> base, std::vector<LocalEntry> local, RemoteTree remote,
                     const Excluded& excluded);

// Sorted relative paths of files under the excluded folders that are new or
// changed since their base entry, so would stay on disk: walked beneath the
// opened root, never through a link. The descriptor stays the caller's.
std::vector<std::string> unsynced_on_disk(int root_fd, const std::vector<BaseEntry>& base, const Excluded& excluded);
// The same for a root by name, opened through fs_guard::ReadFile.
std::vector<std::string> unsynced_on_disk(const fs::path& root, const std::vector<BaseEntry>& base,
                                          const Excluded& excluded);
// Appends the files below the opened folder `dir_fd` (relative path `rel`)
// that differ from the base; at most remote_tree::kMaxDepth levels deep. The
// descriptor stays the caller's.
void walk(int dir_fd, const std::string& rel, const std::map<std::string, const BaseEntry*>& by_folded_path,
          std::vector<std::string>& out, std::size_t depth = 0);

// unsynced_on_disk beneath the opened root of a team of the account whose
// folder is given, reading the base through a connection of its own to
// "quorvy.db"; a database that cannot be opened or read counts as an empty base.
std::vector<std::string> unsynced_for_account(const fs::path& account_dir, std::string_view team_id, int root_fd,
                                              const Excluded& excluded);

}  // namespace quorvy::team_drive::selective
