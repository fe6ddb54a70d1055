/*
 * Each remote operation first gets a client from http(), passes a failure on unchanged, and
 * otherwise forwards its arguments to that client. The session is looked up anew on every call, so
 * a changed token takes effect with the next one. After construction only the cached pair of token
 * and client changes, and it is read and replaced under one lock.
 */
#include "team_drive/remote/live_remote.hpp"

#include "framework/app_handle.hpp"
#include "team_files/commands.hpp"

namespace quorvy::team_drive::live_remote {

// The lookup captures app by reference, so app must outlive this object.
LiveRemote::LiveRemote(framework::AppHandle& app, std::string team_id,
                       team_files::transfer::control::CancelFlag cancel)
    : lookup_([&app] { return team_files::commands::session(app); }), team_id_(std::move(team_id)),
      cancel_(std::move(cancel)) {}

Result<std::shared_ptr<remote_http::HttpRemote>> LiveRemote::http() {
    // This runs before the cache is consulted, so a client cached earlier is not handed out once
    // the session is gone.
    auto session = lookup_();
    if (!session) return std::unexpected(TransferError::api(401, std::string(kNotSignedIn)));
    // The cache stays consistent whatever a holder did, so poison is ignored.
    auto cache = cache_.lock_ignoring_poison();
    // The caller gets its own share of the client, so the lock is held for the choice of client
    // and not for the request.
    if (*cache && common::ct_equal((*cache)->token.view(), session->token.view())) return (*cache)->client;
    // A failure here leaves the cached pair as it was, and the next call tries again.
    auto api = team_files::transfer::api::Api::create(*session, team_id_);
    if (!api) return std::unexpected(std::move(api.error()));
    // Replacing the pair drops only the cache's share; a call still running on the previous client
    // keeps that one alive.
    auto client = std::make_shared<remote_http::HttpRemote>(std::move(*api), cancel_);
    *cache = Cached{session->token, client};
    return client;
}

Result<Page> LiveRemote::changes(std::uint64_t since) {
    auto h = http();
    if (!h) return std::unexpected(std::move(h.error()));
    return (*h)->changes(since);
}

Result<void> LiveRemote::download(std::string_view version_id, const std::filesystem::path& target,
                                  const Control& control) {
    auto h = http();
    if (!h) return std::unexpected(std::move(h.error()));
    return (*h)->download(version_id, target, control);
}

Result<Stored> LiveRemote::upload(int source, const UploadTarget& target,
                                  const Control& control) {
    auto h = http();
    if (!h) return std::unexpected(std::move(h.error()));
    return (*h)->upload(source, target, control);
}

Result<Stored> LiveRemote::store_copy(std::string_view upload_id, std::string_view name,
                                      const std::optional<std::string>& parent_id, const Control& control) {
    auto h = http();
    if (!h) return std::unexpected(std::move(h.error()));
    return (*h)->store_copy(upload_id, name, parent_id, control);
}

Result<model::RemoteNode> LiveRemote::create_folder(const std::optional<std::string>& parent_id, std::string_view name) {
    auto h = http();
    if (!h) return std::unexpected(std::move(h.error()));
    return (*h)->create_folder(parent_id, name);
}

Result<model::RemoteNode> LiveRemote::move_node(std::string_view node_id, const NewParent& parent,
                                                const std::optional<std::string>& name) {
    auto h = http();
    if (!h) return std::unexpected(std::move(h.error()));
    return (*h)->move_node(node_id, parent, name);
}

Result<void> LiveRemote::trash(std::string_view node_id) {
    auto h = http();
    if (!h) return std::unexpected(std::move(h.error()));
    return (*h)->trash(node_id);
}

}  // namespace quorvy::team_drive::live_remote
