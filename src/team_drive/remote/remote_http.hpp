#pragma once
// The drive remote over one team storage client. The feed and node calls run
// under a control of their own (default retries, no throttle) with the cancel
// flag given, which also ends a call in progress; transfers run under the caller's.
#include "team_drive/remote/remote.hpp"
#include "team_files/transfer/api.hpp"

namespace quorvy::team_drive::remote_http {

using namespace remote;

// Entries asked for per feed page.
inline constexpr std::uint32_t kPageSize = 500;
inline constexpr std::string_view kUnreadableNode = "unreadable node";
inline constexpr std::string_view kCopyHasNoVersion = "copy has no version";

class HttpRemote final : public DriveRemote {
public:
    explicit HttpRemote(team_files::transfer::api::Api api,
                        team_files::transfer::control::CancelFlag cancel = nullptr)
        : api_(cancel ? api.cancelled_by(cancel) : std::move(api)), cancel_(std::move(cancel)) {}
    const team_files::transfer::api::Api& api() const { return api_; }

    Result<Page> changes(std::uint64_t since) override;
    Result<void> download(std::string_view version_id, const std::filesystem::path& target,
                          const Control& control) override;
    Result<Stored> upload(int source, const UploadTarget& target, const Control& control) override;
    Result<Stored> store_copy(std::string_view upload_id, std::string_view name,
                              const std::optional<std::string>& parent_id, const Control& control) override;
    Result<model::RemoteNode> create_folder(const std::optional<std::string>& parent_id, std::string_view name) override;
    Result<model::RemoteNode> move_node(std::string_view node_id, const NewParent& parent,
                                        const std::optional<std::string>& name) override;
    Result<void> trash(std::string_view node_id) override;

private:
    Control own() const;

    team_files::transfer::api::Api api_;
    team_files::transfer::control::CancelFlag cancel_;
};

}  // namespace quorvy::team_drive::remote_http
