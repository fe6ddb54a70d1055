#pragma once
// The seam between the drive engine and team storage: every remote read and
// write of a pass goes through the seven operations of DriveRemote, whatever
// implementation stands behind it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "team_drive/core/model.hpp"
#include "team_drive/core/remote_tree.hpp"
#include "team_files/transfer/control.hpp"
#include "team_files/transfer/error.hpp"
#include "team_files/transfer/nodes.hpp"
#include "team_files/transfer/wire.hpp"

namespace quorvy::team_drive::remote {

using team_files::transfer::Control;
using team_files::transfer::TransferError;
using team_files::transfer::wire::UploadTarget;
template <class T>
using Result = std::expected<T, TransferError>;

// One page of the change feed.
struct Page {
    std::optional<std::int64_t> access_rev;
    std::vector<remote_tree::Change> changes;
    std::uint64_t cursor = 0;  // where the next page starts
    bool has_more = false;
    bool reset = false;
};

// A node id with the id of its new current version.
struct Stored {
    std::string node_id;
    std::string version_id;
    bool operator==(const Stored&) const = default;
};

// The new parent of a move: none keeps it; a contained none is the top level.
using NewParent = std::optional<std::optional<std::string>>;

class DriveRemote {
public:
    virtual ~DriveRemote() = default;
    virtual Result<Page> changes(std::uint64_t since) = 0;
    virtual Result<void> download(std::string_view version_id, const std::filesystem::path& target,
                                  const Control& control) = 0;
    // Uploads an open regular file, read from its start.
    virtual Result<Stored> upload(int source, const UploadTarget& target, const Control& control) = 0;
    // Completes an interrupted upload as a separate copy.
    virtual Result<Stored> store_copy(std::string_view upload_id, std::string_view name,
                                      const std::optional<std::string>& parent_id, const Control& control) = 0;
    virtual Result<model::RemoteNode> create_folder(const std::optional<std::string>& parent_id,
                                                    std::string_view name) = 0;
    virtual Result<model::RemoteNode> move_node(std::string_view node_id, const NewParent& parent,
                                                const std::optional<std::string>& name) = 0;
    // A node that no longer exists counts as trashed.
    virtual Result<void> trash(std::string_view node_id) = 0;
};

// A wire node as a drive node; none when it is deleted, has no name, or its
// kind is not exactly "file" or "folder".
std::optional<model::RemoteNode> remote_node(const team_files::transfer::nodes::WireNode& wire);

// The page of an answer to a request from `since`.
Page page_of(const team_files::transfer::nodes::ChangesPage& answer, std::uint64_t since);

}  // namespace quorvy::team_drive::remote
