#include "fs_guard/kept_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "fs_guard/file_lock.hpp"
#include "fs_guard/kept_texts.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
using os::Fd;
constexpr std::string_view kSuffix = ".kept";
// The old text put beside a file, or in the folder of copies, once the file
// changed since its write was cut short.
constexpr std::string_view kAsideSuffix = ".kept-text";
// A copy no later write could take the place of (unreadable, or its file
// unreachable when that file is written again), moved out of the way.
constexpr std::string_view kLeftSuffix = ".kept-left";
// Beside a copy whose file is out of reach: the notice was given once.
constexpr std::string_view kToldSuffix = ".told";
// Copies go in large blocks: a kept text is often a whole source file or more.
constexpr std::size_t kBlock = 1 << 20;
constexpr std::string_view kMagic = "quorvy-kept 3\n";
// The step slot, rewritten in place after the magic:
// "<state> <time> <at> <length> <size> <modified> <hash> <hash> <mode> <uid> <gid>\n".
constexpr off_t kSlotAt = static_cast<off_t>(kMagic.size());
constexpr std::size_t kSlotSize = 1 + 5 * 21 + 2 * 17 + 9 + 2 * 11 + 1;
// The states of the slot: kept (the file not yet touched); a step under way
// (the change time and size before it, where it writes, how much, the hash
// of the new text before and after it); steps done (the change time and size
// after the last, where the new text ends, its hash); the last step, which
// cuts the file where the new text ends, under way; finished; the old text
// going back (the change time before).
constexpr char kKept = 'k', kStepping = 'w', kStepped = 'd', kCutting = 't', kFinished = 'f', kPuttingBack = 'r';
// Kept texts and copies of files that are gone last this long (the README says so).
constexpr auto kLifetime = std::chrono::hours(24 * 30);

std::mutex folder_lock;
Path folder_path;
std::function<void(const KeptNotice&)> notice_sink;

auto log() {
    static auto logger = common::logger("quorvy::fs_guard");
    return logger;
}

OsError os_error(int code) { return OsError{code, os::error_text(code)}; }

Path kept_folder() {
    std::lock_guard g(folder_lock);
    return folder_path;
}

// A failure to write in the folder of the copies, naming that folder: the
// user's file is not written over without one.
// Why the folder of copies cannot be used, in the user's words.
std::string folder_cause(int code) {
    if (code == ELOOP || code == ENOTDIR) return "it is not a folder of its own: a link or another file stands at its name";
    return os::error_text(code);
}

OsError folder_error(int code) {
    return OsError{code, "the data folder " + path_text(kept_folder()) + " cannot keep the file's old text (" +
                             folder_cause(code) + "), so the file is not written over"};
}

bool is_full(int code) { return code == ENOSPC || code == EDQUOT; }

// The folder of the copies, opened; -1 when the program named none.
int open_folder() {
    const Path folder = kept_folder();
    if (folder.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Never through a link: copies go only where the program made its folder.
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string copy_name(const struct stat& st) {
    return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + std::string(kSuffix);
}

long long ns_of(const struct statx_timestamp& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// What the kernel says of a file now: its change time (no call sets it but
// the kernel), its modification time (the user's to set) and its size.
struct Times {
    long long changed = 0, modified = 0;
    off_t size = 0;
    unsigned mode = 0, uid = 0, gid = 0;
};

std::optional<Times> times_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_CTIME | STATX_MTIME | STATX_SIZE | STATX_MODE | STATX_UID | STATX_GID, &sx) != 0)
        return std::nullopt;
    return Times{ns_of(sx.stx_ctime), ns_of(sx.stx_mtime), static_cast<off_t>(sx.stx_size), sx.stx_mode & 07777u,
                 sx.stx_uid, sx.stx_gid};
}

using lock::FileLock;

// What names the file beyond its device and inode: its file system's id
// (the same for a disk attached again under another number) and its birth.
struct Identity {
    unsigned long long fsid = 0;
    long long born = 0;  // 0 where the file system keeps no birth time
};

Identity identity_of(int fd) {
    Identity id;
    struct statfs sf {};
    if (::fstatfs(fd, &sf) == 0) {
        unsigned int parts[2];
        static_assert(sizeof parts == sizeof sf.f_fsid);
        std::memcpy(parts, &sf.f_fsid, sizeof parts);
        id.fsid = (static_cast<unsigned long long>(parts[0]) << 32) | parts[1];
    }
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        id.born = ns_of(sx.stx_btime);
    return id;
}

struct Slot {
    char state = kKept;
    long long time = 0;  // the change time the state names
    off_t at = 0, length = 0, size = 0;
    long long modified = 0;  // and the modification time
    std::uint64_t hash = 0, hash_after = 0;
    unsigned mode = 0, uid = 0, gid = 0;  // the file's mode and owner then
};

// A slot with the file's times and owner as they are now.
Slot slot_of(char state, const Times& t, off_t at, off_t length, off_t size, std::uint64_t hash, std::uint64_t after) {
    return {state, t.changed, at, length, size, t.modified, hash, after, t.mode, t.uid, t.gid};
}

struct Header {
    Slot slot;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;  // of the old text
    Identity id;
    std::string path;
    off_t text_at = 0;
};

std::string slot_text(const Slot& s) {
    char text[kSlotSize + 1];
    std::snprintf(text, sizeof text, "%c %020lld %020lld %020lld %020lld %020lld %016llx %016llx %08o %010u %010u\n",
                  s.state, s.time < 0 ? 0LL : s.time, static_cast<long long>(s.at), static_cast<long long>(s.length),
                  static_cast<long long>(s.size), s.modified < 0 ? 0LL : s.modified,
                  static_cast<unsigned long long>(s.hash), static_cast<unsigned long long>(s.hash_after), s.mode & 07777u,
                  s.uid, s.gid);
    return std::string(text, kSlotSize);
}

std::optional<Slot> parse_slot(std::string_view text) {
    if (text.size() < kSlotSize || text[kSlotSize - 1] != '\n') return std::nullopt;
    Slot s;
    s.state = text[0];
    long long numbers[5] = {};
    const char* at = text.data() + 2;
    for (auto& n : numbers) {
        if (std::from_chars(at, at + 20, n).ec != std::errc()) return std::nullopt;
        at += 21;
    }
    unsigned long long hashes[2] = {};
    for (auto& h : hashes) {
        if (std::from_chars(at, at + 16, h, 16).ec != std::errc()) return std::nullopt;
        at += 17;
    }
    if (std::from_chars(at, at + 8, s.mode, 8).ec != std::errc()) return std::nullopt;
    at += 9;
    for (auto* id : {&s.uid, &s.gid}) {
        if (std::from_chars(at, at + 10, *id).ec != std::errc()) return std::nullopt;
        at += 11;
    }
    s.time = numbers[0];
    s.at = static_cast<off_t>(numbers[1]);
    s.length = static_cast<off_t>(numbers[2]);
    s.size = static_cast<off_t>(numbers[3]);
    s.modified = numbers[4];
    s.hash = hashes[0];
    s.hash_after = hashes[1];
    return s;
}

// The magic, the slot, "<dev> <ino> <size> <path length> <fsid> <born>\n<path>",
// then the old text.
std::string header_text(const struct stat& st, const Identity& id, const std::string& path) {
    return std::string(kMagic) + slot_text(Slot{}) + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + std::to_string(path.size()) + " " + std::to_string(id.fsid) + " " +
           std::to_string(id.born) + "\n" + path;
}

std::optional<Header> read_header(int fd) {
    char buf[4096 + 256];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.starts_with(kMagic) || text.size() < kMagic.size() + kSlotSize) return std::nullopt;
    Header h;
    const auto slot = parse_slot(text.substr(kMagic.size()));
    if (!slot) return std::nullopt;
    h.slot = *slot;
    const std::size_t line_at = kMagic.size() + kSlotSize;
    const auto line_end = text.find('\n', line_at);
    if (line_end == std::string_view::npos) return std::nullopt;
    unsigned long long numbers[6] = {};
    const char* at = text.data() + line_at;
    const char* end = text.data() + line_end;
    for (auto& number : numbers) {
        while (at < end && *at == ' ') ++at;
        auto [next, ec] = std::from_chars(at, end, number);
        if (ec != std::errc()) return std::nullopt;
        at = next;
    }
    const std::size_t path_at = line_end + 1;
    if (numbers[3] > text.size() - path_at) return std::nullopt;
    h.dev = static_cast<dev_t>(numbers[0]);
    h.ino = static_cast<ino_t>(numbers[1]);
    h.size = static_cast<off_t>(numbers[2]);
    h.id.fsid = numbers[4];
    h.id.born = static_cast<long long>(numbers[5]);
    h.path = std::string(text.substr(path_at, numbers[3]));
    h.text_at = static_cast<off_t>(path_at + numbers[3]);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size != h.text_at + h.size) return std::nullopt;
    return h;
}

bool write_slot(int copy_fd, const Slot& s) {
    const std::string text = slot_text(s);
    return ::pwrite(copy_fd, text.data(), text.size(), kSlotAt) == static_cast<ssize_t>(text.size());
}

// Bytes [at, at + size) of fd, whole unless the file ends first.
std::expected<std::size_t, OsError> read_at(int fd, char* into, std::size_t size, off_t at) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The kept text over the file open at target_fd, cut at its length and flushed.
std::expected<void, OsError> put_back(int copy_fd, const Header& h, int target_fd) {
    std::string buffer(kBlock, '\0');
    char* block = buffer.data();
    for (off_t done = 0; done < h.size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, h.size - done));
        auto got = read_at(copy_fd, block, want, h.text_at + done);
        if (!got) return std::unexpected(got.error());
        if (*got != want) return std::unexpected(os_error(EIO));
        for (std::size_t put = 0; put < want;) {
            const ssize_t w = ::pwrite(target_fd, block + put, want - put, done + static_cast<off_t>(put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return std::unexpected(os_error(w < 0 ? errno : EIO));
            put += static_cast<std::size_t>(w);
        }
        done += static_cast<off_t>(want);
    }
    if (::ftruncate(target_fd, h.size) != 0 || ::fsync(target_fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

// The shape of a file a writer left: the new text's first `head` bytes (of
// that hash), then the old text's bytes from there to `size`.
struct Shape {
    off_t head = 0;
    std::uint64_t hash = 0;
    off_t size = 0;
};

std::expected<bool, OsError> has_shape(int copy_fd, const Header& h, int file_fd, off_t length, const Shape& s) {
    if (length != s.size || (s.size > s.head && s.size > h.size)) return false;
    std::string f(kBlock, '\0'), o(kBlock, '\0');
    kept::StreamHash hash;
    for (off_t at = 0; at < s.head;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, s.head - at));
        auto got = read_at(file_fd, f.data(), want, at);
        if (!got) return std::unexpected(got.error());
        if (*got != want) return false;
        hash.update(std::string_view(f.data(), want));
        at += static_cast<off_t>(want);
    }
    if (hash.value() != s.hash) return false;
    for (off_t at = s.head; at < s.size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, s.size - at));
        auto got = read_at(file_fd, f.data(), want, at);
        if (!got) return std::unexpected(got.error());
        if (*got != want) return false;
        auto old = read_at(copy_fd, o.data(), want, h.text_at + at);
        if (!old) return std::unexpected(old.error());
        if (*old != want) return std::unexpected(os_error(EIO));
        if (std::memcmp(f.data(), o.data(), want) != 0) return false;
        at += static_cast<off_t>(want);
    }
    return true;
}

std::uint64_t empty_hash() { return kept::StreamHash().value(); }

enum class State { Old, New, Torn, Other };

// What the file holds against the copy's record: its old text; the whole new
// one; the state its dead writer left, nothing having touched it since (its
// change time the one recorded after that writer's last step, or one that a
// write of the step under way set, the bytes as that step leaves them); or
// anything else, including every doubt.
std::expected<State, OsError> judge(int copy_fd, const Header& h, int file_fd) {
    const auto now = times_of(file_fd);
    if (!now) return std::unexpected(os_error(errno));
    const Slot& s = h.slot;
    const auto shaped = [&](const Shape& shape) { return has_shape(copy_fd, h, file_fd, now->size, shape); };
    const auto either = [](std::expected<bool, OsError> r) { return r && *r; };
    // Nothing changed the file since the state was recorded (its change time),
    // or nothing but a flag or an attribute of it (its modification time,
    // mode and owner the same: a chattr, an ACL); a mode or owner set since, a
    // touch or a save is a change.
    const bool same_owner = now->mode == s.mode && now->uid == s.uid && now->gid == s.gid;
    const bool untouched = now->changed == s.time || (same_owner && now->modified == s.modified);
    // A step under way whose write went in: the write set the modification
    // time after the recorded one (and the change time with it).
    const bool stepped_since = same_owner && now->modified >= s.modified && now->changed >= now->modified;
    switch (s.state) {
    case kStepped:
        if (untouched) {
            auto r = shaped({s.at, s.hash, s.size});
            if (!r) return std::unexpected(r.error());
            if (*r) return State::Torn;
        }
        break;
    case kStepping:
        if (untouched) {
            auto before = shaped({s.at, s.hash, s.size});
            if (!before) return std::unexpected(before.error());
            if (*before) return State::Torn;
        }
        if (stepped_since && either(shaped({s.at + s.length, s.hash_after, std::max(s.size, s.at + s.length)})))
            return State::Torn;
        break;
    case kCutting:
        if ((untouched || stepped_since) && either(shaped({s.at, s.hash, s.at}))) return State::New;
        if (untouched && either(shaped({s.at, s.hash, s.size}))) return State::Torn;
        break;
    case kPuttingBack:
        // Cut short before it changed anything, the repair starts again.
        if (untouched) return State::Torn;
        break;
    default:
        break;
    }
    auto old = has_shape(copy_fd, h, file_fd, now->size, {0, empty_hash(), h.size});
    if (!old) return std::unexpected(old.error());
    return *old ? State::Old : State::Other;
}

// Whether fd holds exactly the copy's old text.
bool holds_old(int copy_fd, const Header& h, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto r = has_shape(copy_fd, h, fd, st.st_size, {0, empty_hash(), h.size});
    return r && *r;
}

Path beside_folder();

// The copy's old text in a new file named as, in into, recorded as put
// there; false when the folder takes none (errno says why: EEXIST for a name
// taken meanwhile).
bool write_text(int copy_fd, const Header& h, int into, const std::string& as, const Path& shown) {
    auto file = NewFile::create_at(into, as, shown, NewFile::Existing::Refuse, 0600);
    if (!file) {
        errno = file.error().code;
        return false;
    }
    std::string buffer(kBlock, '\0');
    kept::StreamHash hash;
    for (off_t done = 0; done < h.size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, h.size - done));
        auto got = read_at(copy_fd, buffer.data(), want, h.text_at + done);
        if (!got || *got != want) {
            errno = got ? EIO : got.error().code;
            return false;
        }
        if (auto w = file->write(std::string_view(buffer.data(), want)); !w) {
            errno = w.error().code;
            return false;
        }
        hash.update(std::string_view(buffer.data(), want));
        done += static_cast<off_t>(want);
    }
    if (auto c = file->commit(); !c) {
        errno = c.error().code;
        return false;
    }
    kept_texts::record(beside_folder(), into, as, shown, hash.value(),
                       std::to_string(h.dev) + "-" + std::to_string(h.ino));
    return true;
}

// Whether the regular file name in dir_fd holds the copy's old text.
bool named_holds_old(int copy_fd, const Header& h, int dir_fd, const std::string& name) {
    Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return fd.get() >= 0 && holds_old(copy_fd, h, fd.get());
}

// The folder beside the folder of copies that says where the old texts put
// beside their files are ("<folder>-beside"), opened (made when asked).
Path beside_folder() { return Path(kept_folder().string() + "-beside"); }


// The copy's old text kept where the user finds it, one place per file:
// beside the file ("<name>.kept-text") where its folder takes one and that
// name is free or holds the same text already; else in the folder of copies,
// "<dev>-<ino>-<name>.kept-text", then "<dev>-<ino>-2-<name>.kept-text" and
// so on, a name holding the same text taken again.
std::optional<Path> put_aside(int copy_fd, const Header& h, int dir_fd, const std::string& name, int folder_fd) {
    const Path folder = Path(h.path).parent_path();
    if (dir_fd >= 0) {
        const std::string as = name + std::string(kAsideSuffix);
        struct stat st {};
        if (::fstatat(dir_fd, as.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && write_text(copy_fd, h, dir_fd, as, folder / as)) return folder / as;
        } else if (S_ISREG(st.st_mode) && named_holds_old(copy_fd, h, dir_fd, as)) {
            return folder / as;
        }
    }
    const std::string base = std::to_string(h.dev) + "-" + std::to_string(h.ino) + "-";
    for (unsigned long n = 1;; ++n) {
        const std::string as = base + (n == 1 ? "" : std::to_string(n) + "-") + name + std::string(kAsideSuffix);
        struct stat st {};
        if (::fstatat(folder_fd, as.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode) && named_holds_old(copy_fd, h, folder_fd, as)) return kept_folder() / as;
            continue;
        }
        if (errno != ENOENT) return std::nullopt;
        if (write_text(copy_fd, h, folder_fd, as, kept_folder() / as)) return kept_folder() / as;
        if (errno != EEXIST) return std::nullopt;
    }
}

// Set on the thread of the start's repair.
thread_local bool in_start_repair = false;

void tell(std::vector<std::string>* notes, KeptNotice notice) {
    if (notes) notes->push_back(notice.text);
    notify_kept(notice);
}

// A notice of a copy that stays, given once: the next start says it again
// only when the copy's state changed.
void tell_once(int folder_fd, const char* copy, std::vector<std::string>* notes, KeptNotice notice) {
    const std::string told = std::string(copy) + std::string(kToldSuffix);
    if (notes) notes->push_back(notice.text);
    struct stat st {};
    // Each start tells it again until it is settled; a write's settling, once.
    if (!in_start_repair && ::fstatat(folder_fd, told.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    Fd mark(::openat(folder_fd, told.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    notify_kept(notice);
}

enum class Settled { Gone, Held, Left };

// The file a copy names: the one the caller opened, else the one at the
// recorded path when it is the same file (its inode, its device or its file
// system's id, its birth time).
struct Target {
    Fd fd;
    struct stat st {};
    int dir_fd = -1;  // its folder, for an aside
    Fd own_dir;
    std::string name;
    int error = 0;
    bool numbers_reused = false;  // the same numbers, another file
};

Target find_target(const Header& h, int dir_fd, const std::string& name) {
    Target t;
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (dir_fd >= 0) {
        t.dir_fd = dir_fd;
        t.name = name;
    } else {
        const Path p(h.path);
        t.own_dir = Fd(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (t.own_dir.get() < 0) {
            t.error = errno;
            return t;
        }
        t.dir_fd = t.own_dir.get();
        t.name = p.filename().string();
    }
    t.fd = Fd(::openat(t.dir_fd, t.name.c_str(), kFlags));
    if (t.fd.get() < 0 && errno == EACCES) {
        // A file its user may write but not read is judged unproven.
        t.fd = Fd(::openat(t.dir_fd, t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (t.fd.get() >= 0) t.error = EACCES;
    }
    if (t.fd.get() < 0) {
        t.error = errno;
        return t;
    }
    if (::fstat(t.fd.get(), &t.st) != 0 || !S_ISREG(t.st.st_mode)) {
        t.error = ESTALE;
        t.fd.reset();
        return t;
    }
    const Identity id = identity_of(t.fd.get());
    const bool same_place = t.st.st_ino == h.ino && (t.st.st_dev == h.dev || (h.id.fsid != 0 && id.fsid == h.id.fsid));
    const bool same_birth = h.id.born == 0 || id.born == 0 || id.born == h.id.born;
    if (!same_place || !same_birth) {
        t.numbers_reused = same_place;
        t.error = ESTALE;
        t.fd.reset();
    }
    return t;
}

bool older_than_lifetime(const struct stat& st) {
    const auto made = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    return std::chrono::system_clock::now() - made > kLifetime;
}

// A copy in folder_fd that nobody holds: its old text goes back over the
// file only when the file holds the state its dead writer left, nothing
// having touched it since; a file that changed since is left as it is, its
// old text kept where the user finds it. A copy whose file cannot be reached
// or written now stays for the next try (a file gone for good, for a time).
// A writer's settling (refused set) waits on another program's lock for a
// bounded time and refuses with its text; the start's never waits.
Settled settle_copy(int folder_fd, const char* name, int dir_fd, const std::string& file_name,
                    std::vector<std::string>* notes, OsError* refused = nullptr) {
    Fd copy(::openat(folder_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (copy.get() < 0) return errno == ENOENT ? Settled::Gone : Settled::Left;
    if (::flock(copy.get(), LOCK_EX | LOCK_NB) != 0) return Settled::Held;
    struct stat named {}, opened {};
    if (::fstat(copy.get(), &opened) != 0 || ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_ino != opened.st_ino)
        return Settled::Gone;  // removed or settled meanwhile
    const auto drop = [&] {
        (void)::unlinkat(folder_fd, name, 0);
        (void)::unlinkat(folder_fd, (std::string(name) + std::string(kToldSuffix)).c_str(), 0);
        return Settled::Gone;
    };
    const auto h = read_header(copy.get());
    if (!h) {
        log()->warn("fs_guard: the kept copy {} cannot be read; left in place", name);
        return Settled::Left;
    }
    // A writer that never touched the file, or that finished it.
    if (h->slot.state == kKept || h->slot.state == kFinished) return drop();
    Target t = find_target(*h, dir_fd, file_name);
    const Path shown(h->path);
    const Path copy_path = kept_folder() / name;
    const auto keep_aside = [&](const char* kind, const std::string& why) {
        const auto aside = put_aside(copy.get(), *h, t.dir_fd, t.name, folder_fd);
        if (!aside) return Settled::Left;
        tell(notes, {kind, shown, *aside, why + path_text(*aside)});
        return drop();
    };
    if (t.numbers_reused)
        return keep_aside("gone", path_text(shown) + " is a new file: the one whose write was cut short is gone, and its old text is kept in ");
    if (t.fd.get() < 0 || t.error == EACCES) {
        // Gone for a while: its old text goes into the folder of copies.
        if ((t.error == ENOENT || t.error == ESTALE) && older_than_lifetime(opened)) {
            log()->info("fs_guard: cleared the kept copy of {}, gone since its write was cut short", path_text(shown));
            return drop();
        }
        tell_once(folder_fd, name, notes,
                  {"unreached", shown, copy_path,
                   "a write of " + path_text(shown) + " was cut short and the file cannot be reached now (" +
                       os::error_text(t.error) + "): its old text is kept in " + path_text(copy_path) +
                       " and goes back once it can"});
        return Settled::Left;
    }
    const std::string changed = path_text(shown) +
                                " changed after a write of it was cut short: it is left as it is, and its text from before that write is kept in ";
    auto state = judge(copy.get(), *h, t.fd.get());
    if (!state) return Settled::Left;
    if (*state == State::Old || *state == State::New) return drop();
    if (*state == State::Other) return keep_aside("changed", changed);
    Fd target(::openat(t.dir_fd, t.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (target.get() < 0 || ::fstat(target.get(), &now) != 0 || now.st_ino != t.st.st_ino || now.st_dev != t.st.st_dev) {
        const int err = target.get() < 0 ? errno : ESTALE;
        tell_once(folder_fd, name, notes,
                  {"unwritable", shown, copy_path,
                   path_text(shown) + " was left cut short by a write and cannot be written now (" + os::error_text(err) +
                       "): its old text is kept in " + path_text(copy_path) + " and goes back at the next start"});
        return Settled::Left;
    }
    // Judged again under the file's lock: another program's step may have
    // come between; the putting back is one step that nobody else's comes into.
    auto locked = FileLock::take(target.get(), F_WRLCK, refused ? lock::kWriterWait : lock::kNoWait);
    if (!locked) {
        if (refused) {
            *refused = locked.error();
            return Settled::Left;
        }
        const std::string who = lock::holder_of(target.get(), F_WRLCK);
        tell(notes, {"locked", shown, copy_path,
                     path_text(shown) + " was left cut short by a write, and another program holds a lock on it now" +
                         (who.empty() ? "" : " (" + who + ")") + ": it is left as it is for the next start, its old text kept in " +
                         path_text(copy_path)});
        return Settled::Left;
    }
    state = judge(copy.get(), *h, t.fd.get());
    if (!state) return Settled::Left;
    if (*state == State::Old || *state == State::New) return drop();
    if (*state == State::Other) return keep_aside("changed", changed);
    const auto before = times_of(target.get());
    if (!before) return Settled::Left;
    Slot back = h->slot;
    back = slot_of(kPuttingBack, *before, back.at, back.length, back.size, back.hash, back.hash_after);
    // The repair is a step of its own: cut short, the next one sees its state.
    if (!write_slot(copy.get(), back)) return Settled::Left;
    if (!put_back(copy.get(), *h, target.get())) return Settled::Left;
    log()->info("fs_guard: put back the old text of {}, whose write was cut short", path_text(shown));
    return drop();
}

// What the start clears after its time: old texts kept in the folder of
// copies and beside their files, each only while it is as it was put there.
// A copy moved out of the way stays until it is settled.
void clear_expired(int) { kept_texts::clear_expired(beside_folder()); }
// Why the opened folder of copies takes no new copy (a read-only mount, an
// immutable folder), 0 when it takes one: a name made and removed at once.
int unusable(int folder_fd) {
    const std::string probe = ".probe-" + std::to_string(::getpid());
    Fd fd(::openat(folder_fd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno == EEXIST || is_full(errno) ? 0 : errno;
    (void)::unlinkat(folder_fd, probe.c_str(), 0);
    return 0;
}

// A copy moved out of the way (".kept-left") is told at each start until it
// is settled. It never goes back over its file, which later writes may have
// written since: it goes once the file holds its old text or its writer's
// whole new one; else its old text is kept where the user finds it, and said.
void settle_left(int folder_fd, const char* name) {
    Fd copy(::openat(folder_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (copy.get() < 0 || ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0) return;
    const Path copy_path = kept_folder() / name;
    const auto still = [&](const std::string& about) {
        tell(nullptr, {"left", Path(about), copy_path,
                       "the old text of " + about + " from a write cut short in an earlier run could not be settled: it is kept in " +
                           path_text(copy_path)});
    };
    const auto h = read_header(copy.get());
    if (!h) return still("a file");
    const Path shown(h->path);
    const auto drop = [&] { (void)::unlinkat(folder_fd, name, 0); };
    if (h->slot.state == kKept || h->slot.state == kFinished) return drop();
    Target t = find_target(*h, -1, {});
    if (t.fd.get() >= 0 && t.error == 0) {
        const auto state = judge(copy.get(), *h, t.fd.get());
        if (state && (*state == State::Old || *state == State::New)) return drop();
    }
    const auto aside = put_aside(copy.get(), *h, t.fd.get() >= 0 ? t.dir_fd : -1, t.name, folder_fd);
    if (!aside) return still(path_text(shown));
    tell(nullptr, {"changed", shown, *aside,
                   "a write of " + path_text(shown) + " was cut short in an earlier run and its file is left as it is: its text from before that write is kept in " +
                       path_text(*aside)});
    drop();
}

}  // namespace

void set_kept_copies_folder(const Path& folder) {
    std::lock_guard g(folder_lock);
    folder_path = folder;
}

void set_kept_notices(std::function<void(const KeptNotice&)> sink) {
    std::lock_guard g(folder_lock);
    notice_sink = std::move(sink);
}

void notify_kept(const KeptNotice& notice) {
    log()->warn("fs_guard: {}", notice.text);
    std::function<void(const KeptNotice&)> sink;
    {
        std::lock_guard g(folder_lock);
        sink = notice_sink;
    }
    if (sink) sink(notice);
}

void repair_kept_copies(std::stop_token stop) {
    const Path where = kept_folder();
    if (where.empty()) return;
    in_start_repair = true;
    struct Reset {
        ~Reset() { in_start_repair = false; }
    } reset;
    Fd folder(open_folder());
    if (const int cause = folder.get() < 0 ? errno : unusable(folder.get()); cause != 0) {
        notify_kept({"no-folder", where, where,
                     "the kept copies in " + path_text(where) + " cannot be reached (" + folder_cause(cause) +
                         "): no file whose write was cut short is repaired, and no file that can only be written over "
                         "is written, until that folder can be used"});
        return;
    }
    // Copies a writer was still making when it was killed (no O_TMPFILE).
    sweep_dead_partials(folder.get());
    clear_expired(folder.get());
    Fd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (!dir) return;
    listing.release();
    std::vector<std::string> names, left, told;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n.ends_with(kSuffix)) names.emplace_back(n);
        if (n.ends_with(kLeftSuffix)) left.emplace_back(n);
        if (n.ends_with(kToldSuffix)) told.emplace_back(n);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        if (stop.stop_requested()) return;
        (void)settle_copy(folder.get(), name.c_str(), -1, {}, nullptr);
    }
    for (const auto& name : left) {
        if (stop.stop_requested()) return;
        settle_left(folder.get(), name.c_str());
    }
    // A mark whose copy went.
    for (const auto& t : told) {
        const std::string copy = t.substr(0, t.size() - kToldSuffix.size());
        struct stat st {};
        if (::fstatat(folder.get(), copy.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            (void)::unlinkat(folder.get(), t.c_str(), 0);
    }
}

void KeptRepairs::start() {
    if (thread_.joinable()) return;
    try {
        thread_ = std::jthread([](std::stop_token st) { repair_kept_copies(st); });
        pthread_setname_np(thread_.native_handle(), "kept-repairs");
    } catch (const std::system_error&) {
        log()->warn("fs_guard: no thread for the repair of kept copies; it runs at the next start");
    }
}

void KeptRepairs::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void record_kept_text(const Path& text, const std::string& owner) {
    if (kept_folder().empty()) return;
    Fd dir(::open(text.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = text.filename().string();
    Fd fd(dir.get() < 0 ? -1 : ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return;
    kept::StreamHash hash;
    std::string buffer(kBlock, '\0');
    for (off_t at = 0;;) {
        auto got = read_at(fd.get(), buffer.data(), buffer.size(), at);
        if (!got) return;
        if (*got == 0) break;
        hash.update(std::string_view(buffer.data(), *got));
        at += static_cast<off_t>(*got);
    }
    kept_texts::record(beside_folder(), dir.get(), name, text, hash.value(), owner);
}

std::expected<std::vector<std::string>, OsError> settle_before_reading(int dir_fd, const std::string& name) {
    std::vector<std::string> notes;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return notes;
    if (auto settled = kept::settle(st, dir_fd, name, &notes); !settled) return std::unexpected(settled.error());
    return notes;
}

namespace kept {

void StreamHash::mix(std::uint64_t word) {
    h_ ^= word * 0x9e3779b97f4a7c15ULL;
    h_ = ((h_ << 31) | (h_ >> 33)) * 0xc2b2ae3d27d4eb4fULL;
}

void StreamHash::update(std::string_view bytes) {
    length_ += bytes.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    while (n > 0 && tail_len_ != 0) {
        tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_);
        --n;
        if (++tail_len_ == 8) {
            mix(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        mix(word);
    }
    for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
}

std::uint64_t StreamHash::value() const {
    std::uint64_t h = h_ ^ (tail_ * 0x9e3779b97f4a7c15ULL) ^ (length_ * 0xff51afd7ed558ccdULL);
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

std::expected<void, OsError> settle(const struct stat& st, int dir_fd, const std::string& name,
                                    std::vector<std::string>* notes) {
    Fd folder(open_folder());
    if (folder.get() < 0) return {};
    const std::string own = copy_name(st);
    // The start's repair, on its own thread, may hold the copy a moment.
    const auto until = std::chrono::steady_clock::now() + lock::kWriterWait;
    for (;;) {
        OsError refused;
        const Settled settled = settle_copy(folder.get(), own.c_str(), dir_fd, name, notes, &refused);
        if (refused.code != 0) return std::unexpected(refused);
        if (settled != Settled::Held) return {};
        if (std::chrono::steady_clock::now() >= until)
            return std::unexpected(OsError{EBUSY, "another write of the file by this program, or the repair of one an earlier run cut short, is under way: try again once it is done"});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::expected<KeptCopy, OsError> KeptCopy::keep(int read_fd, const struct stat& st, int dir_fd, const std::string& name) {
    if (kept_folder().empty()) return std::unexpected(OsError{ENOTSUP, "no folder to keep the old text in"});
    Fd folder(open_folder());
    if (folder.get() < 0) return std::unexpected(folder_error(errno));
    if (auto settled = settle(st, dir_fd, name, nullptr); !settled) return std::unexpected(settled.error());
    const std::string own = copy_name(st);
    // A copy the settling had to leave (unreadable, or of a state it could
    // not judge) goes out of the way, whole: it never blocks this write.
    for (unsigned long n = 1;; ++n) {
        struct stat left {};
        if (::fstatat(folder.get(), own.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0) break;
        const std::string as = own + "-" + std::to_string(n) + std::string(kLeftSuffix);
        if (::renameat2(folder.get(), own.c_str(), folder.get(), as.c_str(), RENAME_NOREPLACE) == 0) {
            log()->warn("fs_guard: the kept copy {} could not be settled; moved to {}", own, as);
            (void)::unlinkat(folder.get(), (own + std::string(kToldSuffix)).c_str(), 0);
            break;
        }
        if (errno != EEXIST) return std::unexpected(folder_error(errno));
    }
    char where[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t n = ::readlink(self.c_str(), where, sizeof where);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return std::unexpected(os_error(n < 0 ? errno : ENAMETOOLONG));
    const std::string path = std::string(where, static_cast<std::size_t>(n)) + "/" + name;
    const std::string header = header_text(st, identity_of(read_fd), path);
    // Room for the whole copy first: a copy that cannot be whole copies nothing.
    struct statvfs room {};
    if (::fstatvfs(folder.get(), &room) == 0) {
        const auto free_bytes = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
        const auto needed = static_cast<unsigned long long>(st.st_size) + header.size() + 2 * room.f_frsize + 65536;
        if (free_bytes < needed) return std::unexpected(folder_error(ENOSPC));
    }
    // Every failure to make the copy is the folder's, told with its cause.
    const auto failed = [](const OsError& e) { return std::unexpected(folder_error(e.code)); };
    auto file = NewFile::create_at(folder.get(), own, Path(own), NewFile::Existing::Refuse, 0600);
    if (!file && file.error().code == EEXIST) return std::unexpected(os_error(EBUSY));
    if (!file) return failed(file.error());
    if (auto w = file->write(header); !w) return failed(w.error());
    // Read under the file's lock: another program's step does not come between.
    auto locked = FileLock::take(read_fd, F_RDLCK, lock::kWriterWait);
    if (!locked) return std::unexpected(locked.error());
    std::string buffer(kBlock, '\0');
    char* block = buffer.data();
    off_t done = 0;
    for (;;) {
        const ssize_t got = ::pread(read_fd, block, kBlock, done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error(errno));
        if (got == 0) break;
        if (auto w = file->write(std::string_view(block, static_cast<std::size_t>(got))); !w) return failed(w.error());
        done += got;
    }
    if (done != st.st_size) return std::unexpected(os_error(ESTALE));  // it changed meanwhile
    auto lock = file->commit_held();
    if (!lock) return failed(lock.error());
    KeptCopy out;
    out.folder_fd_ = folder.release();
    out.lock_fd_ = *lock;
    out.name_ = own;
    return out;
}

KeptCopy::KeptCopy(KeptCopy&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      name_(std::move(other.name_)),
      hash_(other.hash_),
      written_(std::exchange(other.written_, 0)),
      touched_(std::exchange(other.touched_, false)) {}

KeptCopy& KeptCopy::operator=(KeptCopy&& other) noexcept {
    if (this != &other) {
        release();
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        name_ = std::move(other.name_);
        hash_ = other.hash_;
        written_ = std::exchange(other.written_, 0);
        touched_ = std::exchange(other.touched_, false);
    }
    return *this;
}

KeptCopy::~KeptCopy() { release(); }

void KeptCopy::release() {
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
    if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

std::expected<void, OsError> KeptCopy::write_step(int target_fd, std::string_view bytes) {
    if (lock_fd_ < 0) return std::unexpected(os_error(EBADF));
    auto locked = FileLock::take(target_fd, F_WRLCK, lock::kWriterWait);
    if (!locked) return std::unexpected(locked.error());
    const auto before = times_of(target_fd);
    if (!before) return std::unexpected(os_error(errno));
    StreamHash after = hash_;
    after.update(bytes);
    const off_t length = static_cast<off_t>(bytes.size());
    touched_ = true;
    if (!write_slot(lock_fd_, slot_of(kStepping, *before, written_, length, before->size, hash_.value(), after.value())))
        return std::unexpected(is_full(errno) ? folder_error(errno) : os_error(errno));
    while (!bytes.empty()) {
        const ssize_t n = ::write(target_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    hash_ = after;
    written_ += length;
    const auto now = times_of(target_fd);
    if (!now) return std::unexpected(os_error(errno));
    if (!write_slot(lock_fd_, slot_of(kStepped, *now, written_, 0, now->size, hash_.value(), 0)))
        return std::unexpected(os_error(errno));
    return {};
}

std::expected<void, OsError> KeptCopy::finish(int target_fd) {
    if (lock_fd_ < 0) return std::unexpected(os_error(EBADF));
    auto locked = FileLock::take(target_fd, F_WRLCK, lock::kWriterWait);
    if (!locked) return std::unexpected(locked.error());
    const auto before = times_of(target_fd);
    if (!before) return std::unexpected(os_error(errno));
    const std::uint64_t h = hash_.value();
    touched_ = true;
    if (!write_slot(lock_fd_, slot_of(kCutting, *before, written_, 0, before->size, h, h)))
        return std::unexpected(is_full(errno) ? folder_error(errno) : os_error(errno));
    if ((before->size != written_ && ::ftruncate(target_fd, written_) != 0) || ::fsync(target_fd) != 0)
        return std::unexpected(os_error(errno));
    (void)write_slot(lock_fd_, slot_of(kFinished, times_of(target_fd).value_or(Times{}), written_, 0, written_, h, 0));
    done();
    return {};
}

void KeptCopy::done() {
    if (lock_fd_ < 0) return;
    (void)::unlinkat(folder_fd_, name_.c_str(), 0);
    release();
}

std::expected<void, OsError> KeptCopy::restore(int target_fd) {
    if (lock_fd_ < 0) return {};
    // Refused before its first step (another program's lock): nothing to put back.
    if (!touched_) {
        done();
        return {};
    }
    Fd copy(::openat(folder_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.get() < 0) return std::unexpected(os_error(errno));
    const auto h = read_header(copy.get());
    if (!h) return std::unexpected(os_error(EIO));
    auto locked = FileLock::take(target_fd, F_WRLCK, lock::kWriterWait);
    if (!locked) {
        release();  // left for the next start
        return std::unexpected(locked.error());
    }
    // Cut short, the putting back leaves a state the next start recognises.
    const auto before = times_of(target_fd);
    Slot back = h->slot;
    back = slot_of(kPuttingBack, before.value_or(Times{}), back.at, back.length, back.size, back.hash, back.hash_after);
    (void)write_slot(lock_fd_, back);
    if (auto put = put_back(copy.get(), *h, target_fd); !put) {
        release();
        return put;
    }
    done();
    return {};
}

}  // namespace kept
}  // namespace quorvy::fs_guard
