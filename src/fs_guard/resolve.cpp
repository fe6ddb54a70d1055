/*
 * Turns a given path into a canonical one and refuses it when it lies within one of the roots. One
 * resolver needs the whole path to exist, the other only the parent folder. The answer holds for
 * the moment of the call, which is why ReadFile::open checks again while opening.
 */
#include <sys/stat.h>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
using os::kAppOwned;

std::string cannot_resolve(const Path& path, const os::Failure& failure) {
    return "cannot resolve " + path_text(path) + ": " + failure.text;
}
}  // namespace

Checked<Path> resolve_existing_outside(const Path& path, const std::vector<Path>& roots) {
    // The system would stop reading at a NUL, so the path checked and the path used could differ.
    if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string(kPathHasNul));
    auto canonical = os::canonical(path);
    if (!canonical) return std::unexpected(cannot_resolve(path, canonical.error()));
    if (os::within_any(*canonical, roots)) return std::unexpected(kAppOwned);
    return *canonical;
}

Checked<Path> resolve_new_file_outside(const Path& path, const std::vector<Path>& roots) {
    if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string(kPathHasNul));
    if (os::has_dotdot(path)) return std::unexpected("path must not contain \"..\"");
    auto name = file_name_of(path);
    if (!name) return std::unexpected(path_text(path) + " does not name a file");
    auto parent = os::parent_of(path);
    if (!parent) return std::unexpected(path_text(path) + " has no parent folder");
    auto canonical_parent = os::canonical(*parent);
    if (!canonical_parent) return std::unexpected(cannot_resolve(*parent, canonical_parent.error()));
    if (os::within_any(*canonical_parent, roots)) return std::unexpected(kAppOwned);
    // The last name is joined unresolved, so the result may itself be a link.
    Path joined = *canonical_parent / *name;
    struct stat st {};
    if (::lstat(joined.c_str(), &st) == 0) {
        // An existing entry, a link included, must not lead into the roots.
        auto target = os::canonical(joined);
        // An entry whose target cannot be resolved is refused, because nobody can tell whether it
        // leads into the roots.
        if (!target) return std::unexpected(cannot_resolve(joined, target.error()));
        if (os::within_any(*target, roots)) return std::unexpected(kAppOwned);
    }
    return joined;
}

}  // namespace quorvy::fs_guard
