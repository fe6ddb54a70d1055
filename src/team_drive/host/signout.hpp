#pragma once
// Sign-out: the account's drive folders leave sync through one last local
// leave pass per team, against a remote that is no longer reachable.
#include <filesystem>
#include <string>
#include <vector>

#include "app_files/team_drive_host.hpp"
#include "team_drive/remote/remote.hpp"

namespace quorvy::team_drive::signout {

using Removed = app_files::DriveRemoved;

inline constexpr std::string_view kSignedOut = "signed_out";

// Every operation fails at once with the network failure "signed_out".
class Offline final : public remote::DriveRemote {
public:
    remote::Result<remote::Page> changes(std::uint64_t since) override;
    remote::Result<void> download(std::string_view version_id, const std::filesystem::path& target,
                                  const remote::Control& control) override;
    remote::Result<remote::Stored> upload(int source, const remote::UploadTarget& target,
                                          const remote::Control& control) override;
    remote::Result<remote::Stored> store_copy(std::string_view upload_id, std::string_view name,
                                              const std::optional<std::string>& parent_id,
                                              const remote::Control& control) override;
    remote::Result<model::RemoteNode> create_folder(const std::optional<std::string>& parent_id,
                                                    std::string_view name) override;
    remote::Result<model::RemoteNode> move_node(std::string_view node_id, const remote::NewParent& parent,
                                                const std::optional<std::string>& name) override;
    remote::Result<void> trash(std::string_view node_id) override;
};

// Runs the leave pass for every enabled team with a root; never fails. Each
// root is opened and compared with the one that was chosen, as a pass does
// (refused inside app_roots and the account folder); a team whose root
// changed is left untouched and listed as unfinished.
Removed remove_folders(const std::filesystem::path& account_folder, const std::filesystem::path& home,
                       const std::vector<std::filesystem::path>& app_roots = {});

}  // namespace quorvy::team_drive::signout
