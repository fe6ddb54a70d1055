#pragma once
// Backups before risky rewrites: copy the data at stake into a fresh,
// time-stamped folder, run the caller's migration step, then its verification
// step. Nothing is restored and the backup is never removed here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvy::sync::backup {

namespace fs = std::filesystem;

using Step = std::function<std::expected<void, std::string>()>;

struct Options {
    // The source folder is scratch that the caller removes once the procedure returns and that
    // nothing writes meanwhile: its regular files are hard-linked into the backup rather than
    // copied (a copy where no link can be made), which leaves the same backup once it is gone.
    bool scratch_source = false;
};

// Returns the backup folder, or a text naming the failed stage.
std::expected<fs::path, std::string> backup_migrate_verify(const fs::path& source, const fs::path& backups_root,
                                                           std::string_view label, const Step& migrate,
                                                           const Step& verify, const Options& options = {});

// Copies a folder tree; symbolic links to files become regular files.
std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination);

// Milliseconds since the epoch, 0 before it.
std::int64_t now_ms();

}  // namespace quorvy::sync::backup
