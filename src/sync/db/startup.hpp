#pragma once
// Start-up of the account database: folder set-up, the one-time purge of the
// old root layout, the choice of account, recovery from interrupted copies,
// the locked state, and the registration of SyncDb.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/db/db.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync {

// The set-up step's call: registers SyncDb as managed state in every case and
// returns the chosen account (none when the local data folder is unavailable).
std::optional<DbTarget> init(framework::AppHandle& app);

struct Startup {
    SyncDb::Held held;
    std::optional<DbTarget> chosen;
};
// The work of init on a given root (or the reason there is none); on_locked
// runs once when the chosen database is encrypted and locked.
Startup start_at(const std::expected<std::filesystem::path, std::string>& root, const std::function<void()>& on_locked);

// Removes the temporary files that writes cut short left in the application's
// own folders under root: first those that hold key material (the encryption
// sidecar's and the vault snapshot's), in every account folder, then the
// others there, in the account's settings, script, extension, board and
// attachment folders, and in root and its own settings folders. Never fails;
// answers the paths removed.
std::vector<std::filesystem::path> sweep_leftovers(const std::filesystem::path& root);
// The same in the application's configuration folder (the editors' list).
std::vector<std::filesystem::path> sweep_config_leftovers(const std::filesystem::path& app_config);

// Deletes a database file and its journals when a .copying marker beside it
// says a copy was cut short. Never fails.
void discard_partial_copy(const std::filesystem::path& db_path);

}  // namespace quorvy::sync
