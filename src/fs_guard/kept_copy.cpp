#include "fs_guard/kept_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "fs_guard/os.hpp"

namespace quorvy::fs_guard {

namespace {
using os::Fd;
constexpr std::string_view kSuffix = ".kept";
// Copies go in large blocks: a kept text is often a whole source file or more.
constexpr std::size_t kBlock = 1 << 20;

std::mutex folder_lock;
Path folder_path;

OsError os_error(int code) { return OsError{code, os::error_text(code)}; }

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

std::string copy_name(const struct stat& st) {
    return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + std::string(kSuffix);
}

struct Header {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::string path;
    off_t text_at = 0;
};

// "<dev> <ino> <size> <path length>\n<path>", then the text.
std::string header_text(const struct stat& st, const std::string& path) {
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(path.size()) + "\n" + path;
}

std::optional<Header> read_header(int fd) {
    char buf[4096 + 128];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const auto line_end = text.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    unsigned long long numbers[4] = {};
    const char* at = text.data();
    const char* end = text.data() + line_end;
    for (int i = 0; i < 4; ++i) {
        while (at < end && *at == ' ') ++at;
        auto [next, ec] = std::from_chars(at, end, numbers[i]);
        if (ec != std::errc()) return std::nullopt;
        at = next;
    }
    const std::size_t path_at = line_end + 1;
    if (numbers[3] > text.size() - path_at) return std::nullopt;
    Header h;
    h.dev = static_cast<dev_t>(numbers[0]);
    h.ino = static_cast<ino_t>(numbers[1]);
    h.size = static_cast<off_t>(numbers[2]);
    h.path = std::string(text.substr(path_at, numbers[3]));
    h.text_at = static_cast<off_t>(path_at + numbers[3]);
    return h;
}

// The kept text over the file open at target_fd, cut at its length and flushed.
std::expected<void, OsError> put_back(int copy_fd, const Header& h, int target_fd) {
    std::string buffer(kBlock, '\0');
    char* block = buffer.data();
    for (off_t done = 0; done < h.size;) {
        const ssize_t n = ::pread(copy_fd, block, kBlock, h.text_at + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
        for (ssize_t put = 0; put < n;) {
            const ssize_t w = ::pwrite(target_fd, block + put, static_cast<std::size_t>(n - put), done + put);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return std::unexpected(os_error(w < 0 ? errno : EIO));
            put += w;
        }
        done += n;
    }
    if (::ftruncate(target_fd, h.size) != 0 || ::fsync(target_fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

enum class Settled { Gone, Held, Left };

// A copy in folder_fd that nobody holds goes back over its file when that
// file is still the one it was taken from, then is removed; a copy whose
// text could not go back stays for the next try.
Settled settle_copy(int folder_fd, const char* name) {
    Fd copy(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (copy.get() < 0) return errno == ENOENT ? Settled::Gone : Settled::Left;
    if (::flock(copy.get(), LOCK_EX | LOCK_NB) != 0) return Settled::Held;
    struct stat named {}, opened {};
    if (::fstat(copy.get(), &opened) != 0 || ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_ino != opened.st_ino)
        return Settled::Gone;  // removed or settled meanwhile
    if (const auto h = read_header(copy.get())) {
        Fd target(::open(h->path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (target.get() >= 0 && ::fstat(target.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == h->dev &&
            st.st_ino == h->ino && !put_back(copy.get(), *h, target.get()))
            return Settled::Left;
    }
    (void)::unlinkat(folder_fd, name, 0);
    return Settled::Gone;
}
}  // namespace

void set_kept_copies_folder(const Path& folder) {
    std::lock_guard g(folder_lock);
    folder_path = folder;
}

void repair_kept_copies() {
    Fd folder(open_folder());
    if (folder.get() < 0) return;
    Fd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (!dir) return;
    listing.release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (std::string_view(e->d_name).ends_with(kSuffix)) names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& name : names) (void)settle_copy(folder.get(), name.c_str());
}

namespace kept {

std::expected<void, OsError> settle(const struct stat& st) {
    Fd folder(open_folder());
    if (folder.get() < 0) return {};
    const std::string name = copy_name(st);
    if (settle_copy(folder.get(), name.c_str()) == Settled::Held) return std::unexpected(os_error(EBUSY));
    return {};
}

std::expected<KeptCopy, OsError> KeptCopy::keep(int read_fd, const struct stat& st, int dir_fd, const std::string& name) {
    Fd folder(open_folder());
    if (folder.get() < 0) return std::unexpected(OsError{ENOTSUP, "no folder to keep the old text in"});
    if (auto settled = settle(st); !settled) return std::unexpected(settled.error());
    const std::string own = copy_name(st);
    char where[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t n = ::readlink(self.c_str(), where, sizeof where);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return std::unexpected(os_error(n < 0 ? errno : ENAMETOOLONG));
    const std::string path = std::string(where, static_cast<std::size_t>(n)) + "/" + name;
    auto file = NewFile::create_at(folder.get(), own, Path(own), NewFile::Existing::Refuse, 0600);
    if (!file && file.error().code == EEXIST) return std::unexpected(os_error(EBUSY));
    if (!file) return std::unexpected(file.error());
    if (auto w = file->write(header_text(st, path)); !w) return std::unexpected(w.error());
    std::string buffer(kBlock, '\0');
    char* block = buffer.data();
    for (off_t done = 0;;) {
        const ssize_t got = ::pread(read_fd, block, kBlock, done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error(errno));
        if (got == 0) break;
        if (auto w = file->write(std::string_view(block, static_cast<std::size_t>(got))); !w)
            return std::unexpected(w.error());
        done += got;
    }
    auto lock = file->commit_held();
    if (!lock) return std::unexpected(lock.error());
    KeptCopy out;
    out.folder_fd_ = folder.release();
    out.lock_fd_ = *lock;
    out.name_ = own;
    return out;
}

KeptCopy::KeptCopy(KeptCopy&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      name_(std::move(other.name_)) {}

KeptCopy& KeptCopy::operator=(KeptCopy&& other) noexcept {
    if (this != &other) {
        release();
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

KeptCopy::~KeptCopy() { release(); }

void KeptCopy::release() {
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
    if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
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
    if (auto back = put_back(copy.get(), *h, target_fd); !back) {
        release();  // left for the next start
        return back;
    }
    done();
    return {};
}

}  // namespace kept
}  // namespace quorvy::fs_guard
