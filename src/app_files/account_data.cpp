/*
 * Resolves the open account's folder, lists the local histories held for a given account id, and
 * purges one account's data at sign-out. The purge and the listing act on the id passed in, never
 * on whichever account is open, and both refuse when that id is missing or not a plain path
 * segment. A purge stops the drive first, then clears its caches and, if asked, its folders, and
 * last hands the account root to the sync layer.
 */
#include "app_files/app_files.hpp"
#include "app_files/team_drive_host.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/path_text.hpp"
#include "sync/db/db.hpp"
#include "sync/db/signout.hpp"

namespace quorvy::app_files {

namespace {

constexpr std::string_view kNeedsAccountId =
    "account_data_purge requires an explicit account id; refusing to purge whichever account happens to be open";

auto log() { return common::logger("quorvy::app_files"); }

// The id becomes part of a folder path, so an absent one is refused and so is one that is not a
// single plain segment.
bool explicit_account_id(const std::optional<std::string>& user_id) {
    return user_id && sync::is_plain_path_segment(*user_id);
}

}  // namespace

void to_json(Json& j, const LocalHistories& h) {
    j = Json::object();
    j["workspaces"] = h.workspaces;
    j["scopes"] = h.scopes;
}

Result<std::string> account_data_dir(App app) {
    auto dir = sync::account_dir(*app);
    if (!dir) return std::unexpected(dir.error());
    return fs_guard::path_text(*dir);
}

Result<void> account_data_purge(App app, const std::optional<std::string>& user_id,
                                const std::optional<std::string>& reason_given, bool keep_local_only,
                                const std::optional<std::vector<std::string>>& keep_mirror_ids,
                                const std::optional<std::vector<std::string>>& keep_scope_mirrors,
                                bool remove_local_histories) {
    // Used in log lines only; it never changes what is removed.
    const std::string reason = reason_given.value_or("unspecified");
    // From here on an absent list and an empty one mean the same: no histories are named to keep.
    const std::vector<std::string> keep_mirrors = keep_mirror_ids.value_or(std::vector<std::string>{});
    const std::vector<std::string> keep_scopes = keep_scope_mirrors.value_or(std::vector<std::string>{});
    if (!explicit_account_id(user_id)) {
        log()->warn("account root purge refused (reason: {}): {}", reason, kNeedsAccountId);
        return std::unexpected(std::string(kNeedsAccountId));
    }
    const std::string& id = *user_id;
    // Resolved before the drive is stopped, so a failure here returns with nothing touched.
    auto root = app_global_dir(*app);
    if (!root) return std::unexpected(root.error());

    // The drive stops before any of its folders or the account's files go.
    auto drive = team_drive_host(*app);
    drive->stop_all(*app);
    // Cache trouble is only logged; neither a missing cache folder nor a failed removal stops the
    // account purge.
    if (auto thumbs = drive->thumbnail_cache_dir(*app); !thumbs)
        log()->warn("sign-out: no app cache dir for Drive thumbnails: {}", thumbs.error());
    else if (!drive->clear_cache(*thumbs))
        log()->warn("sign-out: Drive thumbnail cache not removed: {}", fs_guard::path_text(*thumbs));
    if (auto previews = drive->preview_cache_dir(*app); !previews)
        log()->warn("sign-out: no app cache dir for Drive previews: {}", previews.error());
    else if (!drive->clear_cache(*previews))
        log()->warn("sign-out: Drive preview cache not removed: {}", fs_guard::path_text(*previews));
    // This flag also decides whether the Drive folders go, and it is passed on to the purge below.
    // Without a drive home the step is skipped silently.
    if (remove_local_histories) {
        if (auto home = drive->home(*app)) {
            auto removed = drive->remove_folders(sync::account_root_for_id(*root, id), *home);
            log()->warn("sign-out: Drive folders removed from this device: {}", debug_form(removed));
            drive->clear_sidebar(*app, *home);
        }
    }

    const auto mode = keep_local_only ? sync::PurgeMode::KeepLocalOnly : sync::PurgeMode::Everything;
    // Written before the purge starts, so the log shows the attempt even if the process dies
    // midway. The lists appear as counts, not names.
    log()->warn(
        "account root purge: users/{} (reason: {}, mode: {}, remove git repos: {}, named histories: {}, named scope "
        "histories: {})",
        id, reason, sync::purge_mode_name(mode), remove_local_histories, keep_mirrors.size(), keep_scopes.size());
    auto purged =
        sync::purge_account_root_keeping_all(*root, id, mode, keep_mirrors, keep_scopes, remove_local_histories);
    if (!purged) {
        log()->warn("account root purge FAILED: users/{}: {}", id, purged.error());
        return std::unexpected(purged.error());
    }
    log()->warn("account root purge done: users/{}", id);
    return {};
}

Result<LocalHistories> account_local_histories(App app, const std::optional<std::string>& user_id) {
    if (!explicit_account_id(user_id)) return std::unexpected(std::string(kNeedsAccountId));
    auto root = app_global_dir(*app);
    if (!root) return std::unexpected(root.error());
    const auto account = sync::account_root_for_id(*root, *user_id);
    // Both fields have the same type, so swapping these two initialisers would still compile; the
    // order must follow the struct.
    return LocalHistories{sync::signout_mirrors::repos_in(account / "workspace-mirror"),
                          sync::signout_mirrors::repos_in(account / "scope-mirror")};
}

}  // namespace quorvy::app_files
