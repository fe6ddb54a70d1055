/*
 * Resolves folders through links: the home folder named by HOME, remembered with its device and
 * inode, and other paths whose last names may not exist yet.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"

namespace quorvy::fs_guard {

std::optional<StoredRoot> user_home() {
    static std::mutex mutex;
    static std::string named;
    static std::optional<StoredRoot> resolved;
    const char* home = std::getenv("HOME");
    const std::string now = home ? home : "";
    std::lock_guard held(mutex);
    // The cache holds for one value of HOME. A failure leaves it empty, so the next call tries
    // again even with HOME unchanged.
    if (resolved && now == named) return resolved;
    named = now;
    resolved.reset();
    if (now.empty() || now.front() != '/') return std::nullopt;
    auto canonical = os::canonical(now);
    struct stat st {};
    if (!canonical || ::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    resolved = StoredRoot{*canonical, FileId{st.st_dev, st.st_ino}};
    return resolved;
}

// Reports no error: a relative path, one with dotdot, or one with no resolvable ancestor comes
// back as given.
Path resolved_folder(const Path& path) {
    if (!path.is_absolute() || os::has_dotdot(path)) return path;
    // The deepest part that exists, resolved; the names below it as given.
    Path existing = path.lexically_normal();
    Path rest;
    while (!existing.empty()) {
        if (auto canonical = os::canonical(existing)) return rest.empty() ? *canonical : *canonical / rest;
        auto parent = os::parent_of(existing);
        if (!parent) break;
        rest = existing.filename() / rest;
        existing = *parent;
    }
    return path;
}

}  // namespace quorvy::fs_guard
