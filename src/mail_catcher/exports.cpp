// The raw source of a message, and saving it or one attachment to a file the
// user chose outside the application's own folders.
#include <sqlite3.h>

#include "common/text.hpp"
#include "framework/framework.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mail_catcher/parse.hpp"
#include "mail_catcher/with_store.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::mail_catcher {

int changes_of(sync::Connection& conn) { return sqlite3_changes(conn.handle()); }

namespace {
std::vector<std::filesystem::path> owned_roots(framework::AppHandle& app) {
    return fs_guard::app_owned_roots(app.paths().owned_folders());
}
}  // namespace

std::expected<std::filesystem::path, std::string> save_destination(framework::AppHandle& app,
                                                                   const std::string& path) {
    return fs_guard::resolve_new_file_outside(path, owned_roots(app));
}

std::expected<std::string, std::string> mail_catcher_raw(framework::AppHandle& app, SharedState& state,
                                                         std::int64_t id) {
    return with_store<std::string>(app, state, [&](Store& store) -> std::expected<std::string, std::string> {
        auto raw = store.raw(id);
        if (!raw) return std::unexpected(raw.error());
        return common::utf8_lossy(*raw);
    });
}

std::expected<void, std::string> mail_catcher_save_raw(framework::AppHandle& app, SharedState& state,
                                                       std::int64_t id, const std::string& path) {
    auto dest = save_destination(app, path);
    if (!dest) return std::unexpected(dest.error());
    return with_store<void>(app, state, [&](Store& store) -> std::expected<void, std::string> {
        auto raw = store.raw(id);
        if (!raw) return std::unexpected(raw.error());
        return fs_guard::write_new_file(*dest, owned_roots(app), *raw);
    });
}

std::expected<void, std::string> mail_catcher_save_attachment(framework::AppHandle& app, SharedState& state,
                                                              std::int64_t id, std::uint32_t index,
                                                              const std::string& path) {
    auto dest = save_destination(app, path);
    if (!dest) return std::unexpected(dest.error());
    return with_store<void>(app, state, [&](Store& store) -> std::expected<void, std::string> {
        auto raw = store.raw(id);
        if (!raw) return std::unexpected(raw.error());
        auto attachment = parse::attachment_bytes(*raw, index);
        if (!attachment)
            return std::unexpected("attachment " + std::to_string(index) + " not found on message " +
                                   std::to_string(id));
        return fs_guard::write_new_file(*dest, owned_roots(app), attachment->second);
    });
}

}  // namespace quorvy::mail_catcher
