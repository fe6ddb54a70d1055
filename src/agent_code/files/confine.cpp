/*
 * Decides which paths an agent may reach and opens them without following links. resolve() turns
 * an agent's text into a canonical path, checking names both before and after links are resolved.
 * The open functions then walk from the root's descriptor and refuse links, which covers changes
 * made on disk between the check and the open. Name checks work on lower-cased single components
 * and are shared by both halves of resolve(). Failures of the low-level opens travel in errno, so
 * it is saved around calls that could change it.
 */
#include "agent_code/files/confine.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent_code/files/errors.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::confine {

namespace {

// Compared with names that are already folded, so entries here and in the two lists below must be
// lower case or they can never match.
constexpr std::array<std::string_view, 14> kSecretEqual = {
    ".env",        ".npmrc", ".netrc",   ".pgpass",    ".pypirc",     ".docker",          ".envrc",
    ".yarnrc.yml", "id_rsa", "id_ecdsa", "id_ed25519", "credentials", "credentials.json", ".git-credentials"};
constexpr std::array<std::string_view, 8> kSecretSuffix = {".env", ".pem",      ".key",    ".p12",
                                                           ".pfx", ".keystore", ".tfvars", ".tfstate"};
constexpr std::array<std::string_view, 15> kSkippedDirs = {
    ".git", ".next", ".venv", "target", ".turbo",   "_build",  ".cache",      "__pycache__",
    "dist", "venv",  "deps",  "build",  "coverage", ".claude", "node_modules"};

// Decoding comes first, so invalid bytes are already replacement characters when the ASCII letters
// are lowered.
std::string folded(std::string_view name) { return common::ascii_lower(common::utf8_lossy(name)); }

std::string errno_text() { return std::strerror(errno); }

int openat2_beneath(int dirfd, const char* rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 rejects a nonzero mode when nothing is to be created, whereas plain openat ignores
    // it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Leaving dirfd's folder fails with EXDEV and meeting a link fails with ELOOP, the two codes
    // that callers translate to the outside-project answer.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
}

// For kernels without openat2: one component at a time, none followed.
int open_per_component(int rootfd, const fs::path& rel, int flags, mode_t mode) {
    // The walk closes each folder as it leaves it, so it starts from a duplicate and leaves the
    // caller's descriptor open.
    int dir = ::dup(rootfd);
    if (dir < 0) return -1;
    std::vector<std::string> parts;
    for (const auto& part : rel)
        if (!part.empty() && part != ".") parts.push_back(part.string());
    if (parts.empty()) {
        int fd = ::openat(dir, ".", flags);
        ::close(dir);
        return fd;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            ::close(dir);
            // Any ".." is refused here, even one that would stay below the root, with the code
            // openat2 uses for an escape.
            errno = EXDEV;
            return -1;
        }
        const bool last = i + 1 == parts.size();
        // Only the last component gets the caller's flags; those before it are opened as folders
        // just to step through. O_NOFOLLOW applies at each step because it covers only the final
        // component of a single open.
        int next = ::openat(dir, parts[i].c_str(),
                            last ? flags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, mode);
        const int saved = errno;
        ::close(dir);
        if (next < 0) {
            // A link in the middle shows as "not a folder".
            errno = (!last && saved == ENOTDIR) ? ELOOP : saved;
            return -1;
        }
        dir = next;
    }
    return dir;
}

}  // namespace

namespace {

// Expects a folded name. For example, ".env.local" matches by prefix, "prod.env" by suffix and
// "client_secrets.json" by the word inside it.
bool secret_folded(std::string_view n) {
    for (auto v : kSecretEqual)
        if (n == v) return true;
    if (n.starts_with(".env.")) return true;
    for (auto v : kSecretSuffix)
        if (n.ends_with(v)) return true;
    return n.find("secret") != std::string_view::npos;
}

bool skipped_folded(std::string_view n) {
    for (auto v : kSkippedDirs)
        if (n == v) return true;
    return false;
}

}  // namespace

bool is_secret_name(std::string_view name) { return secret_folded(folded(name)); }

bool is_skipped_dir_name(std::string_view name) { return skipped_folded(folded(name)); }

// Gives the same answer as the two checks above joined, but folds the name only once. "Build"
// takes the short way through the buffer, while a name with an accented letter or more than 256
// bytes takes the decoding one. Both ways must fold alike, or a name's length could change the
// verdict.
bool is_refused_name(std::string_view name) {
    // Names are mostly short ASCII, folded here without the lossy decoding.
    char buffer[256];
    if (name.size() <= sizeof buffer &&
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (std::size_t i = 0; i < name.size(); ++i)
            buffer[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        const std::string_view n(buffer, name.size());
        return skipped_folded(n) || secret_folded(n);
    }
    const std::string n = folded(name);
    return skipped_folded(n) || secret_folded(n);
}

// "src/.Git/config" is denied because ".Git" folds to ".git". The kind of entry is not known here,
// so a plain file called "build" is refused like a folder of that name.
bool denied(const fs::path& path) {
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty() || s == "/" || s == "." || s == "..") continue;
        if (is_refused_name(s)) return true;
    }
    return false;
}

// Purely a comparison of text: ".." and links are not resolved, so callers need a canonical path
// or must deal with ".." themselves.
bool inside(const fs::path& path, const fs::path& folder) {
    const std::string& ps = path.native();
    const std::string& fs = folder.native();
    // A quick answer for the usual case. "/p/a" is inside "/p" since a slash follows the prefix;
    // "/pq" does not pass here, and the component walk below then rejects it.
    if (!fs.empty() && ps.starts_with(fs) && (ps.size() == fs.size() || ps[fs.size()] == '/' || fs.back() == '/'))
        return true;
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty()) continue;  // a trailing separator
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *f) return false;
        ++p;
    }
    return true;
}

namespace {

// The checks of resolve below a root already in canonical form.
std::expected<fs::path, std::string> resolve_below(const std::expected<fs::path, std::string>& canonical_root,
                                                   std::string_view path) {
    // The system would read a name holding NUL only up to it.
    if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(kPathOutsideProject));
    // Leading slashes of either kind are dropped, so "/src/a.cpp" means src/a.cpp below the root
    // and not a path of the system.
    std::string_view text = unicode::trim(path);
    while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
    fs::path rest;
    // Splits at slashes and skips empty and "." parts, so "a//./b" becomes a/b. The bound includes
    // text.size() for the last part; the step past it then ends the loop.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t slash = text.find('/', at);
        if (slash == std::string_view::npos) slash = text.size();
        std::string_view part = text.substr(at, slash - at);
        if (part == "..") return std::unexpected(std::string(kPathOutsideProject));
        if (!part.empty() && part != ".") rest /= std::string(part);
        at = slash + 1;
    }
    if (denied(rest)) return std::unexpected(std::string(kPathDenied));
    // A missing root is reported only now, so a bad or denied path gets its own answer even when
    // the project folder is gone.
    if (!canonical_root) return std::unexpected(canonical_root.error());
    std::error_code ec;
    // canonical() needs an existing target, so this cannot resolve a file that is still to be
    // created; any failure here answers not found.
    const fs::path target = fs::canonical(rest.empty() ? *canonical_root : *canonical_root / rest, ec);
    if (ec) return std::unexpected(std::string(kNotFound));
    if (!inside(target, *canonical_root)) return std::unexpected(std::string(kPathOutsideProject));
    // Names are tested again because a link may lead to a refused one: "notes.txt" pointing to
    // ".env" passes the first test and fails here. Only the part below the root counts, so a
    // project kept in a folder called "build" stays usable.
    if (denied(target.lexically_relative(*canonical_root))) return std::unexpected(std::string(kPathDenied));
    return target;
}

}  // namespace

std::expected<fs::path, std::string> resolve(const fs::path& root, std::string_view path) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return resolve_below(std::unexpected(std::string(kProjectFolderMissing)), path);
    return resolve_below(canonical_root, path);
}

std::expected<fs::path, std::string> resolve(const fs_guard::ReadFile& root, std::string_view path) {
    return resolve_below(root.path(), path);
}

int openat_beneath(int dirfd, const fs::path& rel, int flags, mode_t mode) {
    const char* rel_text = rel.empty() ? "." : rel.c_str();
    int fd = openat2_beneath(dirfd, rel_text, flags, mode);
    // Only a kernel without the call leads to the fallback; any other error is a real answer and
    // must not be retried by another route.
    if (fd < 0 && errno == ENOSYS) fd = open_per_component(dirfd, rel, flags, mode);
    return fd;
}

// On success the caller owns the returned descriptor and has to close it.
std::expected<int, std::string> open_beneath(const fs_guard::ReadFile& root, const fs::path& target, int flags,
                                             mode_t mode) {
    if (!inside(target, root.path())) return std::unexpected(std::string(kPathOutsideProject));
    const fs::path rel = target.lexically_relative(root.path());
    const int fd = openat_beneath(root.fd(), rel == "." ? fs::path() : rel, flags, mode);
    const int saved = errno;
    if (fd < 0) {
        if (saved == ELOOP || saved == EXDEV) return std::unexpected(std::string(kPathOutsideProject));
        // Put back because errno_text() reads errno, which may have changed since the open.
        errno = saved;
        return std::unexpected(errno_text());
    }
    return fd;
}

std::expected<int, std::string> open_beneath(const fs_guard::ReadFile& root, const fs::path& target) {
    // O_NONBLOCK lets the open return at once on a pipe without a writer; the kind of file is not
    // checked here, so that is left to the caller.
    return open_beneath(root, target, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

}  // namespace quorvy::agent_code::confine
