// Moving the signed-out database file into an account folder, and the marker
// that says a hand-off is under way there.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "common/step_hook.hpp"
#include "device_migration/device_migration.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/debug_form.hpp"

namespace quorvy::device_migration {

namespace {

std::mutex hook_mutex;
std::function<void(const fs::path&)>& hook_slot() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

std::expected<void, std::string> fsync_path(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errno_text(err));
    return {};
}

std::expected<void, std::string> fsync_folder_of(const fs::path& p) {
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (auto r = fsync_path(folder); !r)
        return std::unexpected("flushing " + sync::debug_form(folder) + " failed: " + r.error());
    return {};
}

// The copy is flushed, and its folder entry too, when it has its name.
std::expected<void, std::string> copy_flushed(const fs::path& from, const fs::path& to) {
    if (auto copied = fs_guard::copy_regular_file(from, to); !copied) return std::unexpected(copied.error().text);
    return {};
}

// The cross-volume branch. The copying marker stands, flushed, until the
// copies and their folder entries are on disk; only once it is gone, and
// that is on disk too, does the source go. A crash at any point leaves
// either the source whole or both copies, never neither: at the next start
// discard_partial_copy removes a copy only while the marker stands.
std::expected<void, std::string> copy_then_delete(const fs::path& source, const fs::path& destination) {
    const fs::path marker = destination.string() + ".copying";
    {
        std::ofstream out(marker, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected(errno_text(errno));
    }
    if (auto r = fsync_folder_of(marker); !r) return r;
    std::error_code ec;
    if (auto copied = fs_guard::copy_regular_file(source, destination); !copied)
        return std::unexpected("cross-volume copy " + sync::debug_form(source) + " -> " +
                               sync::debug_form(destination) + " failed: " + copied.error().text);
    {
        std::function<void(const fs::path&)> hook;
        {
            std::lock_guard lock(hook_mutex);
            hook = hook_slot();
        }
        if (hook) hook(destination);
    }
    const auto source_bytes = fs::file_size(source, ec);
    if (ec) return std::unexpected(ec.message());
    const auto destination_bytes = fs::file_size(destination, ec);
    if (ec) return std::unexpected(ec.message());
    if (source_bytes != destination_bytes)
        return std::unexpected("cross-volume copy size mismatch: source " + std::to_string(source_bytes) +
                               " bytes, destination " + std::to_string(destination_bytes) +
                               " bytes \u2014 leaving both files in place");
    // A write-ahead log may hold committed transactions the main file lacks,
    // so it has to arrive before the source goes.
    for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
        const fs::path from = sidecar(source, suffix);
        if (!exists_quietly(from)) continue;
        if (auto r = copy_flushed(from, sidecar(destination, suffix)); !r)
            return std::unexpected("cross-volume copy " + sync::debug_form(from) + " -> " +
                                   sync::debug_form(sidecar(destination, suffix)) + " failed: " + r.error());
    }
    if (auto r = fsync_folder_of(destination); !r) return r;
    common::step(kStepCopyFlushed);
    fs::remove(marker, ec);
    if (ec) return std::unexpected(ec.message());
    if (auto r = fsync_folder_of(marker); !r) return r;
    common::step(kStepCopyMarkerGone);
    fs::remove(source, ec);
    if (ec) return std::unexpected(ec.message());
    remove_quietly(sidecar(source, "-wal"));
    remove_quietly(sidecar(source, "-shm"));
    (void)fsync_folder_of(source);
    return {};
}

}  // namespace

void set_copy_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(hook_mutex);
    hook_slot() = std::move(hook);
}

fs::path sidecar(const fs::path& path, std::string_view suffix) { return fs::path(path.native() + std::string(suffix)); }

std::expected<void, std::string> rename_or_copy(const fs::path& source, const fs::path& destination) {
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        const int err = errno;
        if (err != EXDEV)
            return std::unexpected("rename " + sync::debug_form(source) + " -> " + sync::debug_form(destination) +
                                   " failed: " + errno_text(err));
        return copy_then_delete(source, destination);
    }
    for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
        const fs::path from = sidecar(source, suffix);
        if (!exists_quietly(from)) continue;
        const fs::path to = sidecar(destination, suffix);
        if (::rename(from.c_str(), to.c_str()) != 0 && errno == EXDEV) {
            if (copy_flushed(from, to)) remove_quietly(from);
        }
    }
    return {};
}

std::expected<HandoffMarkerGuard, std::string> HandoffMarkerGuard::write(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(errno_text(errno));
    out.close();
    if (!out) return std::unexpected(errno_text(errno));
    return HandoffMarkerGuard(path);
}

HandoffMarkerGuard::HandoffMarkerGuard(HandoffMarkerGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(other.armed_) {
    other.armed_ = false;
}

HandoffMarkerGuard::~HandoffMarkerGuard() {
    if (armed_) remove_quietly(path_);
}

void HandoffMarkerGuard::finish() {
    armed_ = false;
    remove_quietly(path_);
}

}  // namespace quorvy::device_migration
