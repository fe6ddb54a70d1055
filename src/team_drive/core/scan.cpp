#include "team_drive/core/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "common/folder_pool.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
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

// The folder at rel below the root ("" for the root), opened through no link
// on the way; -1 when there is none.
int open_folder_beneath(const fs::path& root, const std::string& rel) {
    auto fd = local_ops::open_under(root, rel, O_RDONLY | O_DIRECTORY);
    return fd ? *fd : -1;
}

using Entries = std::map<std::string, LocalEntry>;
using Old = Entries::iterator;

// What a walk saw of one entry, with the index's old entry at its path (or
// the end) and the hash it read or kept.
struct Seen {
    std::string rel;
    Old old;
    model::Kind kind = model::Kind::File;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::optional<model::Hash> hash;
    std::optional<std::uint64_t> file_id;
    bool hashed = false;
    bool read_only = false;
};

// Lists a tree below open folder descriptors, reading only the old index.
// Listing and stat calls are most of a rescan's time and nearly all of it in
// the kernel, so the folders are walked on a folder pool's threads.
class Walk {
public:
    Walk(Entries& before, bool whole)
        : before_(before), whole_(whole), pool_([this](Task&& t, std::size_t slot) { take(std::move(t), slot); }) {
        outs_.resize(pool_.slots());
    }

    // The entry `name` below the folder open at dir_fd (or a path, with
    // AT_FDCWD), and for a folder everything below it.
    std::expected<std::vector<Seen>, ScanError> entry(int dir_fd, const char* name, const std::string& rel,
                                                      const struct stat& st) {
        visit(dir_fd, name, rel, st, outs_.front());
        return finish();
    }

    // Everything below the folder open at fd, which the walk takes over.
    std::expected<std::vector<Seen>, ScanError> below(int fd) {
        walk(fd, "", outs_.front());
        return finish();
    }

private:
    struct Task {
        int fd;
        std::string prefix;
    };

    std::expected<std::vector<Seen>, ScanError> finish() {
        pool_.drain();
        if (error_) return std::unexpected(*error_);
        std::vector<Seen> all = std::move(outs_.front());
        for (auto it = std::next(outs_.begin()); it != outs_.end(); ++it)
            all.insert(all.end(), std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));
        return all;
    }

    void take(Task&& t, std::size_t slot) {
        if (failed_.load(std::memory_order_relaxed)) ::close(t.fd);
        else walk(t.fd, t.prefix, outs_[slot]);
    }

    void fail(ScanError e) {
        std::lock_guard lock(mu_);
        if (!error_) error_ = std::move(e);
        failed_.store(true, std::memory_order_relaxed);
    }

    // Lists the folder open at fd, which the walk takes over.
    void walk(int fd, const std::string& prefix, std::vector<Seen>& out) {
        DIR* d = ::fdopendir(fd);
        if (!d) {
            const int err = errno;
            ::close(fd);
            return fail(listing_failed(err));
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
            if (failed_.load(std::memory_order_relaxed)) return;
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            rel.clear();
            if (!prefix.empty()) {
                rel += prefix;
                rel += '/';
            }
            rel += name;
            visit(fd, name.c_str(), rel, st, out);
        }
    }

    void visit(int dir_fd, const char* name, const std::string& rel, const struct stat& st, std::vector<Seen>& out) {
        if (S_ISDIR(st.st_mode)) {
            out.push_back({rel, whole_ ? before_.find(rel) : before_.end(), model::Kind::Folder, 0, 0, std::nullopt,
                           static_cast<std::uint64_t>(st.st_ino)});
            const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                // A folder that vanished, or turned into something else, since it was seen is empty.
                if (err == ENOENT || err == ENOTDIR || err == ELOOP) return;
                return fail(listing_failed(err));
            }
            if (!pool_.offer({fd, rel})) walk(fd, rel, out);
            return;
        }
        if (!S_ISREG(st.st_mode)) return;
        Seen seen{rel, before_.find(rel), model::Kind::File, static_cast<std::uint64_t>(st.st_size),
                  local_ops::mtime_ms(st), std::nullopt, static_cast<std::uint64_t>(st.st_ino)};
        bool hash_it = true;
        if (seen.old != before_.end()) {
            const LocalEntry& o = seen.old->second;
            if (o.kind == model::Kind::File && o.size == seen.size && o.mtime_ms == seen.mtime_ms) {
                if (o.file_id) seen.file_id = o.file_id;
                if (o.hash) {
                    seen.hash = o.hash;
                    hash_it = false;
                }
            }
        }
        if (hash_it) {
            const int fd = fs_guard::open_regular(dir_fd, name, O_RDONLY | O_NOFOLLOW).value_or(-1);
            if (fd >= 0)
                if (auto h = hash_fd(fd)) {
                    seen.hash = *h;
                    seen.hashed = true;
                }
        }
        seen.read_only = (st.st_mode & 0222) == 0;
        out.push_back(std::move(seen));
    }

    Entries& before_;
    const bool whole_;
    std::vector<std::vector<Seen>> outs_;  // one per pool slot
    std::mutex mu_;
    std::atomic<bool> failed_{false};
    std::optional<ScanError> error_;
    common::FolderPool<Task> pool_;  // last: its threads are joined before the rest goes
};

// Folds what a walk saw into the delta and the fresh entries. In a whole
// rescan (`made` set) an old entry found as it was moves over as it is, and
// the paths of the others are collected in `made`.
void take(std::vector<Seen>& seen, Entries& before, Entries& fresh, Delta& delta, std::vector<std::string>* made) {
    for (Seen& s : seen) {
        if (s.hashed) {
            ++delta.hashed_files;
            delta.hashed_bytes += s.size;
        }
        if (s.read_only) delta.read_only.insert(s.rel);
        if (made) {
            if (s.old != before.end()) {
                const LocalEntry& o = s.old->second;
                if (o.kind == s.kind && o.size == s.size && o.mtime_ms == s.mtime_ms && o.hash == s.hash &&
                    o.file_id == s.file_id) {
                    fresh.insert(before.extract(s.old));
                    continue;
                }
            }
            made->push_back(s.rel);
        }
        std::string key = s.rel;
        fresh.insert_or_assign(std::move(key), LocalEntry{std::move(s.rel), s.kind, s.size, s.mtime_ms, s.hash, s.file_id});
    }
}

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
        if (p.empty()) {
            // Everything is under the empty path: the fresh map becomes the
            // index. What is left of the old one is what changed or went. A
            // failed walk leaves the index as it was.
            auto fd = local_ops::open_under(root, "", O_RDONLY | O_DIRECTORY);
            std::expected<std::vector<Seen>, ScanError> seen;
            if (fd) seen = Walk(entries, true).below(*fd);
            else if (const int err = fd.error().code.value(); err != ENOENT && err != ENOTDIR)
                seen = std::unexpected(listing_failed(err));
            if (!seen) return std::unexpected(seen.error());
            std::vector<std::string> made;
            take(*seen, entries, fresh, delta, &made);
            std::sort(made.begin(), made.end());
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
            // Its folder is opened beneath the root through no link: a path
            // that leads through one is not there.
            const auto slash = p.rfind('/');
            const std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
            const int folder = open_folder_beneath(root, slash == std::string::npos ? std::string() : p.substr(0, slash));
            struct stat st {};
            if (folder >= 0 && ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                auto seen = Walk(entries, false).entry(folder, leaf.c_str(), p, st);
                if (!seen) {
                    ::close(folder);
                    return std::unexpected(seen.error());
                }
                take(*seen, entries, fresh, delta, nullptr);
            }
            if (folder >= 0) ::close(folder);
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

std::expected<model::Hash, IoError> hash_open(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
    const int own = ::dup(fd);
    if (own < 0) return std::unexpected(IoError::from_errno(errno));
    return hash_fd(own);
}

std::expected<model::Hash, IoError> hash_file(const fs::path& root, std::string_view rel) {
    auto fd = local_ops::open_under(root, rel, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(*fd);
        return std::unexpected(IoError::made(EINVAL, std::string(local_ops::kNotAFile)));
    }
    return hash_fd(*fd);
}

}  // namespace quorvy::team_drive::scan
