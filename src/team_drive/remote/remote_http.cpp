/*
 * Carries out the drive operations over one storage client and converts its answers into drive
 * types. Feed and node calls are retried under a control made by own(), while transfers go to the
 * shared upload and download code with the caller's control. Answers that a drive cannot use
 * become protocol errors here, so callers receive either a complete value or an error.
 */
#include "team_drive/remote/remote_http.hpp"

#include "team_files/transfer/download.hpp"
#include "team_files/transfer/upload.hpp"

namespace quorvy::team_drive::remote_http {

namespace tr = team_files::transfer;

namespace {

// Passes a request error through and turns a node that remote_node rejects, such as one without a
// name, into a protocol error. Both node-returning calls end here.
Result<model::RemoteNode> as_node(Result<tr::nodes::WireNode> wire) {
    if (!wire) return std::unexpected(std::move(wire.error()));
    auto node = remote_node(*wire);
    if (!node) return std::unexpected(TransferError::protocol(std::string(kUnreadableNode)));
    return std::move(*node);
}

}  // namespace

// Builds a fresh control for each call. Without a flag, the default control's own cancel setting
// is left in place.
Control HttpRemote::own() const {
    Control control = Control::defaults();
    if (cancel_) control.cancel = cancel_;
    return control;
}

Result<Page> HttpRemote::changes(std::uint64_t since) {
    auto answer = own().retry([&] { return api_.changes(since, kPageSize); });
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The page needs since as well as the answer, because it is the lower bound of the final
    // cursor.
    return page_of(*answer, since);
}

Result<void> HttpRemote::download(std::string_view version_id, const std::filesystem::path& target,
                                  const Control& control) {
    auto r = tr::download::download_version(api_, version_id, target, control);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<Stored> HttpRemote::upload(int source, const UploadTarget& target, const Control& control) {
    auto r = tr::upload::upload_file(api_, source, target, control);
    if (!r) return std::unexpected(std::move(r.error()));
    return Stored{std::move(r->node_id), std::move(r->version_id)};
}

Result<Stored> HttpRemote::store_copy(std::string_view upload_id, std::string_view name,
                                      const std::optional<std::string>& parent_id, const Control& control) {
    auto r = tr::upload::complete_as_copy(api_, upload_id, name, parent_id, control);
    if (!r) return std::unexpected(std::move(r.error()));
    // The version must be checked before it is read below, since a Stored always names one.
    if (!r->current_version) return std::unexpected(TransferError::protocol(std::string(kCopyHasNoVersion)));
    return Stored{std::move(r->id), std::move(r->current_version->id)};
}

Result<model::RemoteNode> HttpRemote::create_folder(const std::optional<std::string>& parent_id, std::string_view name) {
    return as_node(own().retry([&] { return api_.create_folder(parent_id, name); }));
}

Result<model::RemoteNode> HttpRemote::move_node(std::string_view node_id, const NewParent& parent,
                                                const std::optional<std::string>& name) {
    return as_node(own().retry([&] { return api_.update_node(node_id, parent, name); }));
}

Result<void> HttpRemote::trash(std::string_view node_id) {
    auto r = own().retry([&] { return api_.trash_node(node_id); });
    // With not_found taken as success, trashing can be repeated, for instance when an earlier
    // attempt worked but its answer was lost.
    if (!r && r.error().code() != "not_found") return r;
    return {};
}

}  // namespace quorvy::team_drive::remote_http
