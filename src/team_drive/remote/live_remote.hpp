#pragma once
// The drive remote a running team drive uses. It holds no credentials: every
// call asks for the signed-in session of that moment, keeps one storage
// client per bearer token, and hands the call to an HttpRemote bound to it.
// Signed out, every call fails with 401 "not_signed_in" and sends nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/guarded.hpp"
#include "common/secret.hpp"
#include "team_drive/remote/remote_http.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_drive::live_remote {

using namespace remote;

inline constexpr std::string_view kNotSignedIn = "not_signed_in";

// The signed-in session now, or an error text when nobody is signed in.
using SessionLookup = std::function<std::expected<team_files::transfer::api::Session, std::string>()>;

class LiveRemote final : public DriveRemote {
public:
    // Reads the session through the team-file commands' lookup.
    // The flag, when given, cancels the feed and node calls (sign-out, exit).
    LiveRemote(framework::AppHandle& app, std::string team_id,
               team_files::transfer::control::CancelFlag cancel = nullptr);
    LiveRemote(SessionLookup lookup, std::string team_id) : lookup_(std::move(lookup)), team_id_(std::move(team_id)) {}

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

    // The client for the session of this moment (shared; built when the
    // token differs from the cached one's).
    Result<std::shared_ptr<remote_http::HttpRemote>> http();

private:
    struct Cached {
        common::SecretBytes token;
        std::shared_ptr<remote_http::HttpRemote> client;
    };
    SessionLookup lookup_;
    std::string team_id_;
    team_files::transfer::control::CancelFlag cancel_;
    common::Guarded<std::optional<Cached>> cache_;
};

}  // namespace quorvy::team_drive::live_remote
