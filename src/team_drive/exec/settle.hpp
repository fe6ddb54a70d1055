#pragma once
// Settling of changing files: before a plan that sends local state to
// storage, the executor waits a short window, and each upload then checks
// that its file did not change during it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "team_drive/plan/actions.hpp"
#include "team_files/transfer/control.hpp"

namespace quorvy::team_drive::settle {

namespace fs = std::filesystem;
using team_files::transfer::Control;
using team_files::transfer::TransferError;

// (size, mtime_ms) of a regular file.
using Snapshot = std::pair<std::uint64_t, std::int64_t>;

struct Settled {
    // Relative path to its snapshot; none when it was not a regular file.
    std::map<std::string, std::optional<Snapshot>> files;

    // Snapshots the paths of the plan's uploads, remote moves and remote
    // trashes, then waits the window (not at all when there are none);
    // fails with "cancelled" as soon as the cancel flag is seen.
    static std::expected<Settled, TransferError> wait(const fs::path& root, const actions::Plan& plan,
                                                      std::chrono::nanoseconds window, const Control& control);
    // The file's (size, mtime_ms) when it is as the snapshot saw it, else
    // "missing", "not_stable" or "locked".
    std::expected<Snapshot, std::string> stable(const fs::path& root, const std::string& path) const;
};

}  // namespace quorvy::team_drive::settle
