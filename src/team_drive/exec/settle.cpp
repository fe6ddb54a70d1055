/*
 * Decides whether a local file has been quiet long enough to be sent to storage, by comparing two
 * looks at its size and mtime. The first look covers the plan's paths before the window is slept
 * through, the second is taken for one path just before its use. The files map is the only link
 * between them, so a path that was not in the plan is refused as not stable.
 */
#include "team_drive/exec/settle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "team_drive/core/local_ops.hpp"
#include "team_drive/core/scan.hpp"

namespace quorvy::team_drive::settle {

namespace {

using actions::Action;

// The entry itself at rel below the root, reached through no link.
std::optional<Snapshot> snapshot(const fs::path& root, std::string_view rel) {
    // O_PATH needs no read permission on the file and does not block on a pipe, so the type can be
    // checked first.
    auto fd = local_ops::open_under(root, rel, O_PATH);
    if (!fd) return std::nullopt;
    struct stat st {};
    const bool ok = ::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(*fd);
    if (!ok) return std::nullopt;
    return Snapshot{static_cast<std::uint64_t>(st.st_size), local_ops::mtime_ms(st)};
}

const std::string* settled_path(const Action& a) {
    if (const auto* t = a.as<Action::TrashRemote>()) return &t->path;
    if (const auto* m = a.as<Action::MoveRemote>()) return &m->path;
    if (const auto* u = a.as<Action::Upload>()) return &u->path;
    return nullptr;
}

}  // namespace

std::expected<Settled, TransferError> Settled::wait(const fs::path& root, const actions::Plan& plan,
                                                    std::chrono::nanoseconds window, const Control& control) {
    Settled out;
    for (const auto& a : plan)
        if (const auto* p = settled_path(a)) out.files.insert_or_assign(*p, snapshot(root, *p));
    if (out.files.empty() || window <= std::chrono::nanoseconds::zero()) return out;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (true) {
        if (control.cancelled()) return std::unexpected(TransferError::of(TransferError::Kind::Cancelled));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Sleeps in slices so that a cancel is noticed within about one slice, not at the window's
        // end.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, team_files::transfer::control::kWaitSlice));
    }
    return out;
}

std::expected<Snapshot, std::string> Settled::stable(const fs::path& root, const std::string& path) const {
    const auto now = snapshot(root, path);
    if (!now) return std::unexpected(std::string(actions::kMissing));
    const auto seen = files.find(path);
    // A path recorded without a snapshot also differs from now, so a file that appeared during the
    // window is not stable.
    if (seen == files.end() || seen->second != now) return std::unexpected(std::string(actions::kNotStable));
    // The file is opened once just to learn whether it can be read.
    auto fd = local_ops::open_under(root, path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(std::string(actions::kLocked));
    ::close(*fd);
    return *now;
}

}  // namespace quorvy::team_drive::settle
