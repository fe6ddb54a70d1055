#include "team_drive/core/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/text.hpp"
#include "team_drive/core/local_ops.hpp"
#include "team_drive/core/names.hpp"

namespace quorvy::team_drive::scan {

namespace {

using io_codes::IoError;

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

ScanError listing_failed(int err) {
    return ScanError{ScanError::Kind::Failed,
                     "read_dir: " + io_codes::kind_description(std::error_code(err, std::generic_category()))};
}

// SHA-256 of what can be read from an open file; closes it.
std::expected<model::Hash, IoError> hash_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return std::unexpected(IoError::made(EIO, "sha-256 unavailable"));
    }
    auto buffer = std::make_unique<std::uint8_t[]>(kHashBlock);
    while (true) {
        const ssize_t n = ::read(fd, buffer.get(), kHashBlock);
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(IoError::from_errno(err));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    model::Hash out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return out;
}

// One rescan: the index as it was before, and what this rescan found. Each
// entry is reached below the descriptor of its folder, by name. In a whole
// rescan (`made` set) an old entry found as it was moves over as it is, and
// the paths of the others are collected in `made`.
struct Walker {
    std::map<std::string, LocalEntry>& before;
    Delta& delta;
    std::map<std::string, LocalEntry>& fresh;
    std::vector<std::string>* made = nullptr;

    using Old = std::map<std::string, LocalEntry>::iterator;

    void record(const std::string& rel, Old old, model::Kind kind, std::uint64_t size, std::int64_t mtime_ms,
                const std::optional<model::Hash>& hash, std::optional<std::uint64_t> file_id) {
        if (made) {
            if (old != before.end()) {
                const LocalEntry& o = old->second;
                if (o.path == rel && o.kind == kind && o.size == size && o.mtime_ms == mtime_ms && o.hash == hash &&
                    o.file_id == file_id) {
                    fresh.insert(before.extract(old));
                    return;
                }
            }
            made->push_back(rel);
        }
        fresh.insert_or_assign(rel, LocalEntry{rel, kind, size, mtime_ms, hash, file_id});
    }

    // Lists the folder open at fd, which the walk takes over.
    std::expected<void, ScanError> walk(int fd, const std::string& prefix) {
        DIR* d = ::fdopendir(fd);
        if (!d) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(listing_failed(err));
        }
        Dir guard(d, ::closedir);
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (!common::is_valid_utf8(name)) continue;
            if (names::is_ignored(name)) continue;
            if (prefix.empty() && name == local_ops::kWorkDir) continue;
            names.emplace_back(name);
        }
        std::string rel;
        for (const auto& name : names) {
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            rel.clear();
            if (!prefix.empty()) {
                rel += prefix;
                rel += '/';
            }
            rel += name;
            if (auto r = visit(fd, name.c_str(), rel, st); !r) return r;
        }
        return {};
    }

    // The entry `name` below the folder open at dir_fd (or a path, with AT_FDCWD).
    std::expected<void, ScanError> visit(int dir_fd, const char* name, const std::string& rel, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            record(rel, made ? before.find(rel) : before.end(), model::Kind::Folder, 0, 0, std::nullopt,
                   static_cast<std::uint64_t>(st.st_ino));
            const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                // A folder that vanished, or turned into something else, since it was seen is empty.
                if (err == ENOENT || err == ENOTDIR || err == ELOOP) return {};
                return std::unexpected(listing_failed(err));
            }
            return walk(fd, rel);
        }
        if (!S_ISREG(st.st_mode)) return {};
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::int64_t mtime_ms = local_ops::mtime_ms(st);
        std::optional<std::uint64_t> file_id = static_cast<std::uint64_t>(st.st_ino);
        std::optional<model::Hash> hash;
        bool hash_it = true;
        const Old old = before.find(rel);
        if (old != before.end() && old->second.kind == model::Kind::File && old->second.size == size &&
            old->second.mtime_ms == mtime_ms) {
            if (old->second.file_id) file_id = old->second.file_id;
            if (old->second.hash) {
                hash = old->second.hash;
                hash_it = false;
            }
        }
        if (hash_it) {
            const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
                if (auto h = hash_fd(fd)) {
                    hash = *h;
                    ++delta.hashed_files;
                    delta.hashed_bytes += size;
                }
        }
        if ((st.st_mode & 0222) == 0) delta.read_only.insert(rel);
        record(rel, old, model::Kind::File, size, mtime_ms, hash, file_id);
        return {};
    }
};

}  // namespace

bool covers(const std::string& p, const std::string& q) {
    if (p.empty() || p == q) return true;
    return q.size() > p.size() && q.starts_with(p) && q[p.size()] == '/';
}

std::vector<std::string> covering_roots(std::vector<std::string> dirty) {
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
    std::vector<std::string> kept;
    for (auto& p : dirty) {
        // Sorted by bytes, a covering path sorts before what it covers, though
        // not always right before it ("a" < "a b" < "a/b").
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return covers(k, p); });
        if (!covered) kept.push_back(std::move(p));
    }
    return kept;
}

LocalIndex LocalIndex::from_entries(std::map<std::string, LocalEntry> rows) {
    LocalIndex index;
    index.entries = std::move(rows);
    return index;
}

std::vector<LocalEntry> LocalIndex::snapshot() const {
    std::vector<LocalEntry> out;
    out.reserve(entries.size());
    for (const auto& [p, e] : entries) out.push_back(e);
    return out;
}

std::vector<LocalEntry> LocalIndex::entries_of(const std::vector<std::string>& paths) const {
    std::vector<LocalEntry> out;
    out.reserve(paths.size());
    for (const auto& p : paths)
        if (auto it = entries.find(p); it != entries.end()) out.push_back(it->second);
    return out;
}

std::expected<Delta, ScanError> LocalIndex::refresh(const fs::path& root, const std::vector<std::string>& dirty) {
    struct stat rst {};
    if (::stat(root.c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) return std::unexpected(ScanError{ScanError::Kind::RootGone, {}});
    Delta delta;
    for (const std::string& p : covering_roots(dirty)) {
        if (names::path_is_ignored(p)) continue;
        std::map<std::string, LocalEntry> fresh;
        Walker walker{entries, delta, fresh};
        if (p.empty()) {
            // Everything is under the empty path: the fresh map becomes the
            // index. What is left of the old one is what changed or went.
            std::vector<std::string> made;
            walker.made = &made;
            const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            std::expected<void, ScanError> walked;
            if (fd >= 0) walked = walker.walk(fd, "");
            else if (errno != ENOENT && errno != ENOTDIR) walked = std::unexpected(listing_failed(errno));
            std::sort(made.begin(), made.end());
            if (!walked) {
                // The old entries go back as they were.
                for (auto it = fresh.begin(); it != fresh.end();) {
                    auto next = std::next(it);
                    if (!std::binary_search(made.begin(), made.end(), it->first)) entries.insert(fresh.extract(it));
                    it = next;
                }
                return std::unexpected(walked.error());
            }
            for (const auto& [key, entry] : entries)
                if (!fresh.contains(key)) delta.removed.push_back(key);
            delta.changed.insert(delta.changed.end(), std::make_move_iterator(made.begin()),
                                 std::make_move_iterator(made.end()));
            for (auto it = read_only.begin(); it != read_only.end();) {
                if (!delta.read_only.contains(*it)) it = read_only.erase(it);
                else ++it;
            }
            entries.swap(fresh);
            continue;
        }
        {
            const fs::path abs = abs_path(root, p);
            struct stat st {};
            if (::lstat(abs.c_str(), &st) == 0)
                if (auto r = walker.visit(AT_FDCWD, abs.c_str(), p, st); !r) return std::unexpected(r.error());
        }
        // The keys under p, in path order: p itself, then "p/..." (which
        // follow p directly only among keys that start with p).
        std::vector<std::string> under;
        for (auto it = entries.lower_bound(p); it != entries.end() && it->first.starts_with(p); ++it)
            if (covers(p, it->first)) under.push_back(it->first);
        for (auto it = read_only.lower_bound(p); it != read_only.end() && it->starts_with(p);) {
            if (covers(p, *it) && !delta.read_only.contains(*it)) it = read_only.erase(it);
            else ++it;
        }
        for (const auto& key : under)
            if (!fresh.contains(key)) {
                entries.erase(key);
                delta.removed.push_back(key);
            }
        for (auto& [key, entry] : fresh) {
            auto it = entries.find(key);
            if (it != entries.end() && it->second == entry) continue;
            delta.changed.push_back(key);
            entries.insert_or_assign(key, std::move(entry));
        }
    }
    read_only.insert(delta.read_only.begin(), delta.read_only.end());
    return delta;
}

fs::path abs_path(const fs::path& root, std::string_view rel) {
    fs::path out = root;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t slash = std::min(rel.find('/', start), rel.size());
        if (slash > start) out /= fs::path(std::string(rel.substr(start, slash - start)));
        start = slash + 1;
    }
    return out;
}

std::expected<model::Hash, IoError> hash_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return hash_fd(fd);
}

}  // namespace quorvy::team_drive::scan
