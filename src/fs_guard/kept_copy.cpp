#include "fs_guard/kept_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
using os::Fd;
constexpr std::string_view kSuffix = ".kept";
// The old text put beside a file that changed since its write was cut short.
constexpr std::string_view kAsideSuffix = ".kept-text";
// Copies go in large blocks: a kept text is often a whole source file or more.
constexpr std::size_t kBlock = 1 << 20;
constexpr std::string_view kMagic = "quorvy-kept 2\n";
// The step slot, rewritten in place after the magic: "<state> <20 digits>\n".
constexpr off_t kSlotAt = static_cast<off_t>(kMagic.size());
constexpr std::size_t kSlotSize = 23;
// The states of the slot: kept (the file not yet touched), a step under way,
// steps done (with the file's modification time after the last), finished.
constexpr char kKept = 'k', kStepping = 'w', kStepped = 'd', kFinished = 'f';

std::mutex folder_lock;
Path folder_path;
std::function<void(const KeptNotice&)> notice_sink;

auto log() {
    static auto logger = common::logger("quorvy::fs_guard");
    return logger;
}

OsError os_error(int code) { return OsError{code, os::error_text(code)}; }

// A failure to write in the folder of the copies, naming that folder: the
// user's file is not written over without one.
OsError folder_error(int code) {
    Path folder;
    {
        std::lock_guard g(folder_lock);
        folder = folder_path;
    }
    return OsError{code, "the data folder " + path_text(folder) + " cannot keep the file's old text (" +
                             os::error_text(code) + "), so the file is not written over"};
}

// The folder of the copies, opened; -1 when the program named none.
int open_folder() {
    Path folder;
    {
        std::lock_guard g(folder_lock);
        folder = folder_path;
    }
    if (folder.empty()) return -1;
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Path kept_folder() {
    std::lock_guard g(folder_lock);
    return folder_path;
}

std::string copy_name(const struct stat& st) {
    return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + std::string(kSuffix);
}

long long ns_of(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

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
        id.born = static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
    return id;
}

struct Header {
    char state = kKept;
    long long step_ns = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;  // of the old text
    Identity id;
    std::string path;
    off_t text_at = 0;
    off_t new_size = 0;  // of what the writer wrote or was about to write
};

std::string slot_text(char state, long long ns) {
    char slot[kSlotSize + 1];
    std::snprintf(slot, sizeof slot, "%c %020lld\n", state, ns < 0 ? 0LL : ns);
    return std::string(slot, kSlotSize);
}

// The magic, the slot, "<dev> <ino> <size> <path length> <fsid> <born>\n<path>",
// then the old text, then the new text as its writer goes.
std::string header_text(const struct stat& st, const Identity& id, const std::string& path) {
    return std::string(kMagic) + slot_text(kKept, 0) + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
           " " + std::to_string(st.st_size) + " " + std::to_string(path.size()) + " " + std::to_string(id.fsid) + " " +
           std::to_string(id.born) + "\n" + path;
}

std::optional<Header> read_header(int fd) {
    char buf[4096 + 256];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.starts_with(kMagic) || text.size() < kMagic.size() + kSlotSize) return std::nullopt;
    Header h;
    h.state = text[kMagic.size()];
    {
        const char* at = text.data() + kMagic.size() + 2;
        if (std::from_chars(at, at + 20, h.step_ns).ec != std::errc()) return std::nullopt;
    }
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
    if (::fstat(fd, &st) != 0 || st.st_size < h.text_at + h.size) return std::nullopt;
    h.new_size = st.st_size - h.text_at - h.size;
    return h;
}

bool write_slot(int copy_fd, char state, long long ns) {
    const std::string slot = slot_text(state, ns);
    return ::pwrite(copy_fd, slot.data(), slot.size(), kSlotAt) == static_cast<ssize_t>(slot.size());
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
        const ssize_t n = ::pread(copy_fd, block, kBlock, h.text_at + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
        const ssize_t want = std::min<ssize_t>(n, h.size - done);
        for (ssize_t put = 0; put < want;) {
            const ssize_t w = ::pwrite(target_fd, block + put, static_cast<std::size_t>(want - put), done + put);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return std::unexpected(os_error(w < 0 ? errno : EIO));
            put += w;
        }
        done += want;
    }
    if (::ftruncate(target_fd, h.size) != 0 || ::fsync(target_fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

enum class State { Old, New, Torn, Other };

// What the file holds against the copy: its old text, the whole new one, a
// state its writer left (each byte the old text's or the new one's at that
// place, its length the old one, the new one or between them as a write
// that grew it leaves it), or anything else.
std::expected<State, OsError> judge(int copy_fd, const Header& h, int file_fd, off_t length) {
    const off_t O = h.size, N = h.new_size;
    if (length > std::max(O, N) || (length < O && length != N)) return State::Other;
    bool all_old = length == O, all_new = length == N;
    std::string f(kBlock, '\0'), o(kBlock, '\0'), n(kBlock, '\0');
    for (off_t at = 0; at < length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, length - at));
        auto got = read_at(file_fd, f.data(), want, at);
        if (!got) return std::unexpected(got.error());
        if (*got != want) return State::Other;  // it shrank meanwhile
        const std::size_t old_here = at < O ? static_cast<std::size_t>(std::min<off_t>(want, O - at)) : 0;
        const std::size_t new_here = at < N ? static_cast<std::size_t>(std::min<off_t>(want, N - at)) : 0;
        if (old_here > 0) {
            auto r = read_at(copy_fd, o.data(), old_here, h.text_at + at);
            if (!r || *r != old_here) return std::unexpected(r ? os_error(EIO) : r.error());
        }
        if (new_here > 0) {
            auto r = read_at(copy_fd, n.data(), new_here, h.text_at + O + at);
            if (!r || *r != new_here) return std::unexpected(r ? os_error(EIO) : r.error());
        }
        for (std::size_t i = 0; i < want; ++i) {
            const bool is_old = i < old_here && f[i] == o[i];
            const bool is_new = i < new_here && f[i] == n[i];
            if (!is_old && !is_new) return State::Other;
            all_old = all_old && is_old;
            all_new = all_new && is_new;
        }
        at += static_cast<off_t>(want);
    }
    if (all_old) return State::Old;
    if (all_new) return State::New;
    return State::Torn;
}

// The copy's old text in a new file: beside the file ("<name>.kept-text",
// then "-2", ...) where its folder takes one, else in the folder of copies.
std::optional<Path> put_aside(int copy_fd, const Header& h, int dir_fd, const std::string& name, int folder_fd) {
    const auto write_to = [&](int into, const std::string& as, const Path& shown) -> bool {
        auto file = NewFile::create_at(into, as, shown, NewFile::Existing::Refuse, 0600);
        if (!file) return false;
        std::string buffer(kBlock, '\0');
        for (off_t done = 0; done < h.size;) {
            const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, h.size - done));
            auto got = read_at(copy_fd, buffer.data(), want, h.text_at + done);
            if (!got || *got != want) return false;
            if (!file->write(std::string_view(buffer.data(), want))) return false;
            done += static_cast<off_t>(want);
        }
        return static_cast<bool>(file->commit());
    };
    const Path folder = Path(h.path).parent_path();
    if (dir_fd >= 0)
        for (int n = 1; n <= 20; ++n) {
            const std::string as = name + std::string(kAsideSuffix) + (n == 1 ? "" : "-" + std::to_string(n));
            struct stat st {};
            if (::fstatat(dir_fd, as.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            if (errno != ENOENT) break;
            if (write_to(dir_fd, as, folder / as)) return folder / as;
            // Taken meanwhile: the next name; else the folder takes none.
            if (::fstatat(dir_fd, as.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        }
    const std::string as = std::to_string(h.dev) + "-" + std::to_string(h.ino) + "-" + name + std::string(kAsideSuffix);
    const Path shown = kept_folder() / as;
    if (write_to(folder_fd, as, shown)) return shown;
    return std::nullopt;
}

void tell(std::vector<std::string>* notes, KeptNotice notice) {
    if (notes) notes->push_back(notice.text);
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

// A copy in folder_fd that nobody holds: its old text goes back over the
// file only when the file holds a state its dead writer left; a file that
// changed since is left as it is, its old text put beside it. A copy whose
// file cannot be reached or written now stays for the next try.
Settled settle_copy(int folder_fd, const char* name, int dir_fd, const std::string& file_name,
                    std::vector<std::string>* notes) {
    Fd copy(::openat(folder_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (copy.get() < 0) return errno == ENOENT ? Settled::Gone : Settled::Left;
    if (::flock(copy.get(), LOCK_EX | LOCK_NB) != 0) return Settled::Held;
    struct stat named {}, opened {};
    if (::fstat(copy.get(), &opened) != 0 || ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_ino != opened.st_ino)
        return Settled::Gone;  // removed or settled meanwhile
    const auto drop = [&] {
        (void)::unlinkat(folder_fd, name, 0);
        return Settled::Gone;
    };
    const auto h = read_header(copy.get());
    if (!h) {
        log()->warn("fs_guard: the kept copy {} cannot be read; left in place", name);
        return Settled::Left;
    }
    // A writer that never touched the file, or that finished it.
    if (h->state == kKept || h->state == kFinished) return drop();
    Target t = find_target(*h, dir_fd, file_name);
    const Path shown(h->path);
    const Path copy_path = kept_folder() / name;
    if (t.numbers_reused) {
        // The file the copy was taken from is gone; another took its numbers.
        const auto aside = put_aside(copy.get(), *h, t.dir_fd, t.name, folder_fd);
        if (!aside) return Settled::Left;
        tell(notes, {"gone", shown, *aside,
                     path_text(shown) + " is a new file: the one whose write was cut short is gone, and its old text is kept in " +
                         path_text(*aside)});
        return drop();
    }
    if (t.fd.get() < 0 || t.error == EACCES) {
        tell(notes, {"unreached", shown, copy_path,
                     "a write of " + path_text(shown) + " was cut short and the file cannot be reached now (" +
                         os::error_text(t.error) + "): its old text is kept in " + path_text(copy_path) +
                         " and goes back once it can"});
        return Settled::Left;
    }
    auto state = judge(copy.get(), *h, t.fd.get(), t.st.st_size);
    if (!state) return Settled::Left;
    // Its text changed after the writer's last step: not its state, whatever
    // it holds. (The modification time, not the change time: a mode or an
    // attribute the user set on the torn file since changes nothing of it.)
    if (*state == State::Torn && h->state == kStepped && ns_of(t.st.st_mtim) > h->step_ns) state = State::Other;
    if (*state == State::Old || *state == State::New) return drop();
    if (*state == State::Other) {
        const auto aside = put_aside(copy.get(), *h, t.dir_fd, t.name, folder_fd);
        if (!aside) return Settled::Left;
        tell(notes, {"changed", shown, *aside,
                     path_text(shown) + " changed after a write of it was cut short: it is left as it is, and its text from before that write is kept in " +
                         path_text(*aside)});
        return drop();
    }
    Fd target(::openat(t.dir_fd, t.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (target.get() < 0 || ::fstat(target.get(), &now) != 0 || now.st_ino != t.st.st_ino || now.st_dev != t.st.st_dev) {
        const int err = target.get() < 0 ? errno : ESTALE;
        tell(notes, {"unwritable", shown, copy_path,
                     path_text(shown) + " was left cut short by a write and cannot be written now (" + os::error_text(err) +
                         "): its old text is kept in " + path_text(copy_path) + " and goes back at the next start"});
        return Settled::Left;
    }
    // The repair is a step of its own: cut short, the next one sees its state.
    if (!write_slot(copy.get(), kStepping, 0)) return Settled::Left;
    if (!put_back(copy.get(), *h, target.get())) return Settled::Left;
    log()->info("fs_guard: put back the old text of {}, whose write was cut short", path_text(shown));
    return drop();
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

void repair_kept_copies() {
    Fd folder(open_folder());
    if (folder.get() < 0) return;
    // Copies a writer was still making when it was killed (no O_TMPFILE).
    sweep_dead_partials(folder.get());
    Fd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (!dir) return;
    listing.release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (std::string_view(e->d_name).ends_with(kSuffix)) names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& name : names) (void)settle_copy(folder.get(), name.c_str(), -1, {}, nullptr);
}

namespace kept {

std::expected<void, OsError> settle(const struct stat& st, int dir_fd, const std::string& name,
                                    std::vector<std::string>* notes) {
    Fd folder(open_folder());
    if (folder.get() < 0) return {};
    const std::string own = copy_name(st);
    if (settle_copy(folder.get(), own.c_str(), dir_fd, name, notes) == Settled::Held)
        return std::unexpected(os_error(EBUSY));
    return {};
}

std::expected<KeptCopy, OsError> KeptCopy::keep(int read_fd, const struct stat& st, int dir_fd, const std::string& name) {
    Fd folder(open_folder());
    if (folder.get() < 0) return std::unexpected(OsError{ENOTSUP, "no folder to keep the old text in"});
    if (auto settled = settle(st, dir_fd, name, nullptr); !settled) return std::unexpected(settled.error());
    const std::string own = copy_name(st);
    char where[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t n = ::readlink(self.c_str(), where, sizeof where);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return std::unexpected(os_error(n < 0 ? errno : ENAMETOOLONG));
    const std::string path = std::string(where, static_cast<std::size_t>(n)) + "/" + name;
    const auto full = [](const OsError& e) { return e.code == ENOSPC || e.code == EDQUOT; };
    auto file = NewFile::create_at(folder.get(), own, Path(own), NewFile::Existing::Refuse, 0600);
    if (!file && file.error().code == EEXIST) return std::unexpected(os_error(EBUSY));
    if (!file) return std::unexpected(full(file.error()) ? folder_error(file.error().code) : file.error());
    const std::string header = header_text(st, identity_of(read_fd), path);
    if (auto w = file->write(header); !w) return std::unexpected(full(w.error()) ? folder_error(w.error().code) : w.error());
    std::string buffer(kBlock, '\0');
    char* block = buffer.data();
    off_t done = 0;
    for (;;) {
        const ssize_t got = ::pread(read_fd, block, kBlock, done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error(errno));
        if (got == 0) break;
        if (auto w = file->write(std::string_view(block, static_cast<std::size_t>(got))); !w)
            return std::unexpected(full(w.error()) ? folder_error(w.error().code) : w.error());
        done += got;
    }
    auto lock = file->commit_held();
    if (!lock) return std::unexpected(full(lock.error()) ? folder_error(lock.error().code) : lock.error());
    KeptCopy out;
    out.folder_fd_ = folder.release();
    out.lock_fd_ = *lock;
    out.name_ = own;
    out.end_ = static_cast<off_t>(header.size()) + done;
    return out;
}

KeptCopy::KeptCopy(KeptCopy&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      end_(std::exchange(other.end_, 0)),
      name_(std::move(other.name_)) {}

KeptCopy& KeptCopy::operator=(KeptCopy&& other) noexcept {
    if (this != &other) {
        release();
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        end_ = std::exchange(other.end_, 0);
        name_ = std::move(other.name_);
    }
    return *this;
}

KeptCopy::~KeptCopy() { release(); }

void KeptCopy::release() {
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
    if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

std::expected<void, OsError> KeptCopy::before_step(std::string_view bytes) {
    if (lock_fd_ < 0) return std::unexpected(os_error(EBADF));
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(lock_fd_, bytes.data(), bytes.size(), end_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            return std::unexpected(err == ENOSPC || err == EDQUOT ? folder_error(err) : os_error(err));
        }
        end_ += n;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!write_slot(lock_fd_, kStepping, 0)) return std::unexpected(os_error(errno));
    return {};
}

void KeptCopy::after_step(int target_fd, bool finished) {
    struct stat st {};
    if (lock_fd_ < 0 || ::fstat(target_fd, &st) != 0) return;
    (void)write_slot(lock_fd_, finished ? kFinished : kStepped, ns_of(st.st_mtim));
}

void KeptCopy::done() {
    if (lock_fd_ < 0) return;
    (void)::unlinkat(folder_fd_, name_.c_str(), 0);
    release();
}

std::expected<void, OsError> KeptCopy::restore(int target_fd) {
    if (lock_fd_ < 0) return {};
    Fd copy(::openat(folder_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.get() < 0) return std::unexpected(os_error(errno));
    const auto h = read_header(copy.get());
    if (!h) return std::unexpected(os_error(EIO));
    // Cut short, the putting back leaves a state the next start recognises.
    (void)write_slot(lock_fd_, kStepping, 0);
    if (auto back = put_back(copy.get(), *h, target_fd); !back) {
        release();  // left for the next start
        return back;
    }
    done();
    return {};
}

}  // namespace kept
}  // namespace quorvy::fs_guard
