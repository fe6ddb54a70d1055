#pragma once
// The sync items of a pass: one per file or folder that exists on at least
// one side, joining its base entry, remote node and local entry, with its
// place on each side. Items refer to the inputs and live only as long.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "team_drive/core/model.hpp"
#include "team_drive/core/names.hpp"
#include "team_drive/core/remote_tree.hpp"

namespace quorvy::team_drive::items {

using model::BaseEntry;
using model::Kind;
using model::LocalEntry;
using model::RemoteNode;
using Index = std::uint64_t;

// One location of an item on one side; no parent: the drive root.
struct Place {
    std::optional<Index> parent;
    std::string name;
    bool operator==(const Place&) const = default;
};

// What happens to the item.
enum class Verdict : std::uint8_t { Sync, TrashRemote, RemoveLocalFile, ToLostAccess, Forget, RemoveLocalFolder, LeaveAlone };
// Which content of a Sync item moves.
enum class Detail : std::uint8_t { Conflict, MaybeSame, None, UploadVersion, Download, UploadNew };

struct Item {
    std::optional<Place> base_at;
    std::optional<Place> remote_at;
    std::optional<Place> local_at;
    std::optional<Place> target_at;
    const BaseEntry* base = nullptr;
    const RemoteNode* remote = nullptr;
    std::optional<std::string> node_id;
    const LocalEntry* local = nullptr;
    Kind kind = Kind::File;
    bool gone = false;
    bool unwritable = false;
    std::optional<Verdict> verdict;
    Detail detail = Detail::None;

    bool is(Verdict v) const { return verdict == v; }
};

struct Items {
    std::vector<Item> items;
    // Remote names that cannot be stored here: path and name-rule code.
    std::vector<std::pair<std::string, std::string>> cant_sync;
};

Items build(const std::vector<BaseEntry>& base, const std::vector<LocalEntry>& local,
            const remote_tree::RemoteTree& remote, names::TargetOs rules);

}  // namespace quorvy::team_drive::items
