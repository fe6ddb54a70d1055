// The front end's preview and thumbnail commands.
#include <sys/stat.h>

#include "command/command_table.hpp"
#include "common/json.hpp"
#include "common/local_path.hpp"
#include "common/uuid.hpp"
#include "team_drive/preview/drive_root.hpp"
#include "team_drive/preview/preview.hpp"
#include "team_drive/preview/thumbnail.hpp"
#include "team_files/commands.hpp"
#include "team_files/transfer/download.hpp"
#include "common/root_id.hpp"

namespace quorvy::team_drive {

namespace {

using Json = common::json::Json;
namespace tf = team_files;

Json opened(const std::string& token, const char* mime) {
    Json out = Json::object();
    out["token"] = token;
    out["mime"] = mime;
    return out;
}

std::expected<Json, std::string> register_answer(preview::Entry entry) {
    const char* mime = entry.mime;
    auto token = preview::register_entry(std::move(entry));
    if (!token) return std::unexpected("io: " + token.error());
    return opened(*token, mime);
}

std::expected<Json, std::string> preview_open(framework::AppHandle* app, std::string transfer_id, common::RootId team_id,
                                              std::string version_id, std::string name, std::optional<std::uint64_t> size,
                                              std::optional<common::LocalPath> rel_path) {
    if (!tf::transfer::api::is_id(team_id) || !tf::transfer::api::is_id(version_id))
        return std::unexpected(std::string(preview::kBadId));
    const char* mime = preview::mime_of(name);
    if (!mime) return std::unexpected(std::string(preview::kUnsupported));
    if (size && *size > preview::kMaxPreviewBytes) return std::unexpected(std::string(preview::kTooLarge));
    if (rel_path) {
        auto file = preview::synced_copy(*app, team_id, *rel_path);
        if (!file) return std::unexpected(std::move(file.error()));
        if (*file) {
            if (preview::too_large(**file)) return std::unexpected(std::string(preview::kTooLarge));
            return register_answer(preview::Entry{std::string(*rel_path), mime, false, std::move(*file)});
        }
    }
    auto folder = preview::cache_dir_of(*app);
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return std::unexpected("io: " + ec.message());
    // Decrypted copies: only this user may enter the folder.
    ::chmod(folder->c_str(), 0700);
    auto uuid = common::uuid_v4();
    if (!uuid) return std::unexpected("io: " + uuid.error());
    std::erase(*uuid, '-');
    const auto destination = *folder / (*uuid + "." + preview::ext_of(mime));
    auto session = tf::commands::session(*app);
    if (!session) return std::unexpected(std::move(session.error()));
    auto api = tf::transfer::api::Api::create(*session, team_id);
    if (!api) return std::unexpected(tf::commands::refusal(api.error()));
    auto outcome = tf::commands::run(*app, transfer_id, "preview", [&](const tf::commands::Control& control) {
        auto done = tf::transfer::download::download_version(*api, version_id, destination, control);
        if (done) ::chmod(destination.c_str(), 0600);
        return done;
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!*outcome) {
        std::filesystem::remove(destination, ec);
        return std::unexpected(tf::commands::refusal(outcome->error()));
    }
    auto answer = register_answer(preview::Entry{destination, mime, true, nullptr});
    if (!answer) std::filesystem::remove(destination, ec);
    return answer;
}

std::expected<Json, std::string> preview_close(std::string token) {
    return Json(preview::token_is_safe(token) && preview::forget(token));
}

std::expected<Json, std::string> thumbnail_command(framework::AppHandle* app, common::RootId team_id, common::LocalPath rel_path) {
    if (!tf::transfer::api::is_id(team_id)) return std::unexpected(std::string(thumbnail::kInvalidTeamId));
    auto root = preview::open_enabled_root(*app, team_id);
    if (!root) return std::unexpected(std::move(root.error()));
    if (!*root) return Json(nullptr);
    auto folder = thumbnail::cache_dir_of(*app);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto url = thumbnail::thumbnail_for(team_id, (*root)->fd(), rel_path, *folder);
    if (!url) return Json(nullptr);
    return Json(std::move(*url));
}

}  // namespace

void preview::register_commands(command::CommandTable& table) {
    table.bind_fn("team_drive_preview_open", &preview_open,
                  {"app", "transferId", "teamId", "versionId", "name", "size", "relPath"});
    table.bind_fn("team_drive_preview_close", &preview_close, {"token"});
}

void thumbnail::register_commands(command::CommandTable& table) {
    table.bind_fn("team_drive_thumbnail", &thumbnail_command, {"app", "teamId", "relPath"});
}

}  // namespace quorvy::team_drive
