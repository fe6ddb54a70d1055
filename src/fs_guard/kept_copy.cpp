#include "fs_guard/kept_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
constexpr std::string_view kMagic = "quorvy-kept 4\n";
// The step slot, rewritten in place after the magic:
// "<state> <changed> <clock> <at> <length> <size> <modified> <hash> <pages> <mode> <uid> <gid>\n".
constexpr off_t kSlotAt = static_cast<off_t>(kMagic.size());
constexpr std::size_t kSlotSize = 1 + 6 * 21 + 2 * 17 + 9 + 2 * 11 + 1;
// A kill inside a write leaves it cut at a page of the file (the kernel
// copies page by page and stops between them on a fatal signal): a step is
// judged page by page, a page being [n * kPage, (n + 1) * kPage) of the file.
constexpr off_t kPage = 4096;
// The most one step writes, and the hashes of its pages, after the slot.
constexpr std::size_t kStepMost = 1 << 20;
constexpr std::size_t kPageSlots = kStepMost / kPage + 1;
constexpr off_t kPagesAt = kSlotAt + static_cast<off_t>(kSlotSize);
constexpr std::size_t kPagesSize = kPageSlots * 8;
// The area a repair appends after the old text: "<magic><torn size>\n", then
// the hash of each page of the file as the repair found it (cut at its pages
// and where the old text ends), so that a repair cut short is taken up again.
constexpr std::string_view kBackMagic = "quorvy-back ";
// The states of the slot: kept (the file not yet touched); a step under way
// (the change time and size before it, where it writes, how much, the hash of
// the new text before it, the hash of its pages' hashes); steps done (the
// change time and size after the last, where the new text ends, its hash);
// the last step, which cuts the file where the new text ends, under way;
// finished; the old text going back (the change time before a block, where
// the block starts, its length, the size of the file it goes over, the hash
// of the repair's area).
constexpr char kKept = 'k', kStepping = 'w', kStepped = 'd', kCutting = 't', kFinished = 'f', kPuttingBack = 'r';
// A step's own change of the file comes within this of the clock its record
// names: the writer records again before a write when the time has gone on,
// and a change later than that is someone else's.
constexpr auto kWindow = std::chrono::milliseconds(500);
constexpr auto kRecordAgain = std::chrono::milliseconds(100);
// Kept texts and copies of files that are gone last this long (the README says so).
constexpr auto kLifetime = std::chrono::hours(24 * 30);

// The start's repair asked to stop (the program ends): a put-back stops
// between its blocks, recorded, and the next start takes it up again.
thread_local const std::stop_token* start_stop = nullptr;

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

long long clock_now() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Slot {
    char state = kKept;
    long long time = 0;   // the change time the state names
    long long clock = 0;  // when it was recorded: a step's window opens
    off_t at = 0, length = 0, size = 0;
    long long modified = 0;  // and the modification time
    std::uint64_t hash = 0;  // of the new text before `at`
    std::uint64_t pages = 0;  // of the page hashes the state names
    unsigned mode = 0, uid = 0, gid = 0;  // the file's mode and owner then
};

// A slot with the file's times and owner as they are now.
Slot slot_of(char state, const Times& t, off_t at, off_t length, off_t size, std::uint64_t hash, std::uint64_t pages) {
    return {state, t.changed, clock_now(), at, length, size, t.modified, hash, pages, t.mode, t.uid, t.gid};
}

struct Header {
    Slot slot;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;  // of the old text
    Identity id;
    off_t whole = 0;  // the new text's length, where its writer gave it all at once; else 0
    std::string path;
    off_t text_at = 0;
};

std::string slot_text(const Slot& s) {
    char text[kSlotSize + 1];
    const auto positive = [](long long v) { return v < 0 ? 0LL : v; };
    std::snprintf(text, sizeof text,
                  "%c %020lld %020lld %020lld %020lld %020lld %020lld %016llx %016llx %08o %010u %010u\n", s.state,
                  positive(s.time), positive(s.clock), static_cast<long long>(s.at), static_cast<long long>(s.length),
                  static_cast<long long>(s.size), positive(s.modified), static_cast<unsigned long long>(s.hash),
                  static_cast<unsigned long long>(s.pages), s.mode & 07777u, s.uid, s.gid);
    return std::string(text, kSlotSize);
}

std::optional<Slot> parse_slot(std::string_view text) {
    if (text.size() < kSlotSize || text[kSlotSize - 1] != '\n') return std::nullopt;
    Slot s;
    s.state = text[0];
    long long numbers[6] = {};
    const char* at = text.data() + 2;
    for (auto& n : numbers) {
        if (std::from_chars(at, at + 20, n).ec != std::errc() || n < 0) return std::nullopt;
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
    s.clock = numbers[1];
    s.at = static_cast<off_t>(numbers[2]);
    s.length = static_cast<off_t>(numbers[3]);
    s.size = static_cast<off_t>(numbers[4]);
    s.modified = numbers[5];
    s.hash = hashes[0];
    s.pages = hashes[1];
    if (s.length > static_cast<off_t>(kStepMost) && s.state == kStepping) return std::nullopt;
    return s;
}

// The magic, the slot, the page hashes' room, "<dev> <ino> <size> <path
// length> <fsid> <born> <whole>\n<path>", the old text, then a repair's area.
// A record without <whole> (written before it was kept) knows no end.
std::string header_text(const struct stat& st, const Identity& id, off_t whole, const std::string& path, const Slot& slot) {
    return std::string(kMagic) + slot_text(slot) + std::string(kPagesSize, '\0') + std::to_string(st.st_dev) + " " +
           std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(path.size()) + " " +
           std::to_string(id.fsid) + " " + std::to_string(id.born) + " " + std::to_string(whole) + "\n" + path;
}

std::optional<Header> read_header(int fd) {
    constexpr std::size_t kLineAt = static_cast<std::size_t>(kPagesAt) + kPagesSize;
    char buf[kLineAt + 4096 + 256];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.starts_with(kMagic) || text.size() < kLineAt) return std::nullopt;
    Header h;
    const auto slot = parse_slot(text.substr(kMagic.size()));
    if (!slot) return std::nullopt;
    h.slot = *slot;
    const auto line_end = text.find('\n', kLineAt);
    if (line_end == std::string_view::npos) return std::nullopt;
    unsigned long long numbers[6] = {};
    const char* at = text.data() + kLineAt;
    const char* end = text.data() + line_end;
    for (auto& number : numbers) {
        while (at < end && *at == ' ') ++at;
        auto [next, ec] = std::from_chars(at, end, number);
        if (ec != std::errc()) return std::nullopt;
        at = next;
    }
    unsigned long long whole = 0;
    while (at < end && *at == ' ') ++at;
    if (at < end && (std::from_chars(at, end, whole).ec != std::errc() || whole > static_cast<unsigned long long>(INT64_MAX)))
        return std::nullopt;
    const std::size_t path_at = line_end + 1;
    if (numbers[3] > text.size() - path_at) return std::nullopt;
    h.dev = static_cast<dev_t>(numbers[0]);
    h.ino = static_cast<ino_t>(numbers[1]);
    h.size = static_cast<off_t>(numbers[2]);
    h.id.fsid = numbers[4];
    h.id.born = static_cast<long long>(numbers[5]);
    h.whole = static_cast<off_t>(whole);
    h.path = std::string(text.substr(path_at, numbers[3]));
    h.text_at = static_cast<off_t>(path_at + numbers[3]);
    // The old text whole; a repair's area may follow it.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || h.size < 0 || st.st_size < h.text_at + h.size) return std::nullopt;
    return h;
}

bool write_slot(int copy_fd, const Slot& s) {
    const std::string text = slot_text(s);
    return ::pwrite(copy_fd, text.data(), text.size(), kSlotAt) == static_cast<ssize_t>(text.size());
}

// The pages of [from, to): cut at every multiple of kPage between them and
// at `also` where it falls between; the first is from, the last to.
std::vector<off_t> pages_of(off_t from, off_t to, off_t also = -1) {
    std::vector<off_t> cuts{from};
    for (off_t at = (from / kPage + 1) * kPage; at < to; at += kPage) {
        if (also > cuts.back() && also < at) cuts.push_back(also);
        cuts.push_back(at);
    }
    if (also > cuts.back() && also < to) cuts.push_back(also);
    if (to > from) cuts.push_back(to);
    return cuts;
}

std::uint64_t hash_of(std::string_view bytes) {
    kept::StreamHash h;
    h.update(bytes);
    return h.value();
}

// Hashes as the records hold them: eight bytes each, the low first.
std::string hashes_text(const std::vector<std::uint64_t>& hashes) {
    std::string out(hashes.size() * 8, '\0');
    for (std::size_t i = 0; i < hashes.size(); ++i)
        for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>((hashes[i] >> (8 * b)) & 0xff);
    return out;
}

std::vector<std::uint64_t> hashes_from(std::string_view text) {
    std::vector<std::uint64_t> out(text.size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int b = 0; b < 8; ++b) out[i] |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i * 8 + b])) << (8 * b);
    return out;
}

// The hash of each page of bytes, which go at `at` of the file.
std::vector<std::uint64_t> page_hashes(off_t at, std::string_view bytes) {
    const auto cuts = pages_of(at, at + static_cast<off_t>(bytes.size()));
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        out.push_back(hash_of(bytes.substr(static_cast<std::size_t>(cuts[i] - at), static_cast<std::size_t>(cuts[i + 1] - cuts[i]))));
    return out;
}

// The step's page hashes as its record holds them, or none when they are
// not the ones its slot names.
std::optional<std::vector<std::uint64_t>> read_pages(int copy_fd, const Slot& s) {
    const std::size_t count = pages_of(s.at, s.at + s.length).size() - 1;
    if (count > kPageSlots) return std::nullopt;
    std::string text(count * 8, '\0');
    if (::pread(copy_fd, text.data(), text.size(), kPagesAt) != static_cast<ssize_t>(text.size()) ||
        hash_of(text) != s.pages)
        return std::nullopt;
    return hashes_from(text);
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

// The hash of the file's first n bytes as one stream; ESTALE where it is shorter.
std::expected<std::uint64_t, OsError> hash_head(int fd, off_t n) {
    std::string f(kBlock, '\0');
    kept::StreamHash h;
    for (off_t at = 0; at < n;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, n - at));
        auto got = read_at(fd, f.data(), want, at);
        if (!got) return std::unexpected(got.error());
        if (*got != want) return std::unexpected(os_error(ESTALE));
        h.update(std::string_view(f.data(), want));
        at += static_cast<off_t>(want);
    }
    return h.value();
}

// Whether the file's first n bytes are, as one stream, of that hash.
std::expected<bool, OsError> head_is(int fd, off_t n, std::uint64_t hash) {
    auto got = hash_head(fd, n);
    if (!got && got.error().code == ESTALE) return false;
    if (!got) return std::unexpected(got.error());
    return *got == hash;
}

// Where the file's bytes from `from` (to at most `to`, within the old text)
// stop being the old text's: the start of the first page that differs, or
// where the file ends.
std::expected<off_t, OsError> old_until(int copy_fd, const Header& h, int fd, off_t from, off_t to) {
    to = std::min(to, h.size);
    std::string f(kBlock, '\0'), o(kBlock, '\0');
    for (off_t at = from; at < to;) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, to - at));
        auto got = read_at(fd, f.data(), want, at);
        if (!got) return std::unexpected(got.error());
        auto old = read_at(copy_fd, o.data(), want, h.text_at + at);
        if (!old) return std::unexpected(old.error());
        if (*old != want) return std::unexpected(os_error(EIO));
        const auto differs = static_cast<off_t>(std::mismatch(f.data(), f.data() + *got, o.data()).first - f.data());
        if (differs < static_cast<off_t>(*got)) return std::max(from, (at + differs) / kPage * kPage);
        if (*got < want) return at + static_cast<off_t>(*got);
        at += static_cast<off_t>(want);
    }
    return std::max(from, to);
}

// Where the run of pages (cuts, each of its hash), from the first'th on,
// whose bytes in fd are of their recorded hash ends.
std::expected<off_t, OsError> pages_until(int fd, const std::vector<off_t>& cuts, const std::vector<std::uint64_t>& hashes,
                                          std::size_t first) {
    if (cuts.size() != hashes.size() + 1) return std::unexpected(os_error(EIO));
    std::string f(kBlock + static_cast<std::size_t>(kPage), '\0');
    for (std::size_t i = first; i + 1 < cuts.size();) {
        std::size_t j = i + 1;
        while (j + 1 < cuts.size() && cuts[j + 1] - cuts[i] <= static_cast<off_t>(kBlock)) ++j;
        auto got = read_at(fd, f.data(), static_cast<std::size_t>(cuts[j] - cuts[i]), cuts[i]);
        if (!got) return std::unexpected(got.error());
        for (std::size_t k = i; k < j; ++k) {
            const auto a = static_cast<std::size_t>(cuts[k] - cuts[i]), b = static_cast<std::size_t>(cuts[k + 1] - cuts[i]);
            if (*got < b || hash_of(std::string_view(f.data() + a, b - a)) != hashes[k]) return cuts[k];
        }
        i = j;
    }
    return cuts.back();
}

// The hash of each page of the file's [0, size), cut too where the old text ends.
std::expected<std::vector<std::uint64_t>, OsError> file_pages(int fd, off_t size, off_t old_size) {
    const auto cuts = pages_of(0, size, old_size);
    std::vector<std::uint64_t> out;
    std::string f(kBlock + static_cast<std::size_t>(kPage), '\0');
    for (std::size_t i = 0; i + 1 < cuts.size();) {
        std::size_t j = i + 1;
        while (j + 1 < cuts.size() && cuts[j + 1] - cuts[i] <= static_cast<off_t>(kBlock)) ++j;
        const auto want = static_cast<std::size_t>(cuts[j] - cuts[i]);
        auto got = read_at(fd, f.data(), want, cuts[i]);
        if (!got) return std::unexpected(got.error());
        if (*got != want) return std::unexpected(os_error(ESTALE));
        for (std::size_t k = i; k < j; ++k)
            out.push_back(hash_of(std::string_view(f.data() + (cuts[k] - cuts[i]), static_cast<std::size_t>(cuts[k + 1] - cuts[k]))));
        i = j;
    }
    return out;
}

// A repair's area in the copy: the size of the file it went over and the
// hashes of that file's pages, when they are the ones its slot names.
struct Area {
    off_t torn = 0;
    std::vector<std::uint64_t> pages;
};

std::string area_text(off_t torn, const std::vector<std::uint64_t>& pages) {
    char size[32];
    std::snprintf(size, sizeof size, "%020lld\n", static_cast<long long>(torn));
    return std::string(kBackMagic) + size + hashes_text(pages);
}

std::optional<Area> read_area(int copy_fd, const Header& h) {
    const Slot& s = h.slot;
    const std::size_t count = pages_of(0, s.size, h.size).size() - 1;
    std::string text(kBackMagic.size() + 21 + count * 8, '\0');
    auto got = read_at(copy_fd, text.data(), text.size(), h.text_at + h.size);
    if (!got || *got != text.size() || hash_of(text) != s.pages || !std::string_view(text).starts_with(kBackMagic))
        return std::nullopt;
    long long torn = -1;
    const char* at = text.data() + kBackMagic.size();
    if (std::from_chars(at, at + 20, torn).ec != std::errc() || torn != s.size) return std::nullopt;
    return Area{s.size, hashes_from(std::string_view(text).substr(kBackMagic.size() + 21))};
}

enum class State { Old, New, Torn, Resume, Other };

struct Verdict {
    State state = State::Other;
    off_t from = 0;  // Resume: where the old text goes on going back
    std::optional<Area> area;
    // New: where the file is still to be cut (the old text's tail after the
    // whole new text, which its writer did not get to cut), else -1.
    off_t cut = -1;
};

// Whether the file holds exactly the copy's old text.
std::expected<bool, OsError> is_old(int copy_fd, const Header& h, int fd, off_t size) {
    if (size != h.size) return false;
    auto until = old_until(copy_fd, h, fd, 0, h.size);
    if (!until) return std::unexpected(until.error());
    return *until == h.size;
}

// What the file holds against the copy's record: its old text; the whole new
// one (after the last step, or inside the cut, followed by the old text's
// tail where it is still to be cut); a state its writer (or a repair) left,
// page by page as its record hashed it, with a change time no later than
// that step's own window (a write the writer was killed in: its pages up to
// any one, then the old text); or anything else, including every doubt.
std::expected<Verdict, OsError> judge(int copy_fd, const Header& h, int file_fd) {
    const auto now = times_of(file_fd);
    if (!now) return std::unexpected(os_error(errno));
    const Slot& s = h.slot;
    const off_t size = now->size;
    // Nothing changed the file since the state was recorded (its change time),
    // or nothing but a flag or an attribute of it (its modification time,
    // mode and owner the same: a chattr, an ACL); a mode or owner set since, a
    // touch or a save is a change.
    const bool same_owner = now->mode == s.mode && now->uid == s.uid && now->gid == s.gid;
    const bool untouched = now->changed == s.time || (same_owner && now->modified == s.modified);
    // Or changed by the step under way itself: within its window, never
    // after; by its change time, or by the modification time it set where a
    // flag or an attribute changed the file since (a file system that keeps
    // whole seconds may put that time up to one before the clock).
    const long long window = std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow).count();
    const long long second = 1000000000LL;
    const bool in_window = same_owner && ((now->changed >= s.time && now->changed <= s.clock + window) ||
                                          (now->modified >= s.clock - second && now->modified <= s.clock + window));
    const bool ours = untouched || in_window;
    const auto fail = [](const OsError& e) { return std::unexpected(e); };
    Verdict v;
    const auto torn_if = [&](bool yes) {
        if (yes) v.state = State::Torn;
        return yes;
    };
    // The new text ends at `end`, the old text's tail (if any) after it: the write's end.
    const auto ended = [&](off_t end) {
        v.state = State::New;
        v.cut = size > end ? end : -1;
        return v;
    };
    // The writer gave all its new text at once, and `end` is where it ends.
    const auto last = [&](off_t end) { return h.whole > 0 && end == h.whole; };
    switch (s.state) {
    case kStepped:
        if (untouched && size == s.size) {
            auto head = head_is(file_fd, s.at, s.hash);
            if (!head) return fail(head.error());
            auto old = *head ? old_until(copy_fd, h, file_fd, s.at, size) : std::expected<off_t, OsError>(-1);
            if (!old) return fail(old.error());
            if (*old == size && last(s.at)) return ended(s.at);
            if (torn_if(*old == size)) return v;
        }
        break;
    case kStepping:
        if (ours) {
            auto head = head_is(file_fd, s.at, s.hash);
            if (!head) return fail(head.error());
            const auto pages = *head ? read_pages(copy_fd, s) : std::nullopt;
            if (!pages) break;
            auto cut = pages_until(file_fd, pages_of(s.at, s.at + s.length), *pages, 0);
            if (!cut) return fail(cut.error());
            if (size != std::max(s.size, *cut)) break;
            auto old = old_until(copy_fd, h, file_fd, *cut, size);
            if (!old) return fail(old.error());
            // Every page of the last step went: the whole new text is there.
            if (*old == size && *cut == s.at + s.length && last(*cut)) return ended(*cut);
            if (torn_if(*old == size)) return v;
        }
        break;
    case kCutting:
        // The writer had all its text and was cutting the file where it ends.
        if (ours && (size == s.at || size == s.size)) {
            auto head = head_is(file_fd, s.at, s.hash);
            if (!head) return fail(head.error());
            if (*head && size == s.at) return ended(s.at);
            auto old = *head ? old_until(copy_fd, h, file_fd, s.at, size) : std::expected<off_t, OsError>(-1);
            if (!old) return fail(old.error());
            if (*old == size) return ended(s.at);
        }
        break;
    case kPuttingBack:
        // Cut short, the repair is taken up again where its old text stops.
        if (ours) {
            auto area = read_area(copy_fd, h);
            if (!area) break;
            auto done = old_until(copy_fd, h, file_fd, 0, std::min(size, h.size));
            if (!done) return fail(done.error());
            const auto cuts = pages_of(0, area->torn, h.size);
            const auto at = std::lower_bound(cuts.begin(), cuts.end(), *done);
            if (size != std::max(area->torn, *done)) break;
            if (*done < area->torn) {
                if (at == cuts.end() || *at != *done) break;
                auto rest = pages_until(file_fd, cuts, area->pages, static_cast<std::size_t>(at - cuts.begin()));
                if (!rest) return fail(rest.error());
                if (*rest != area->torn) break;
            }
            v.state = State::Resume;
            v.from = *done / static_cast<off_t>(kBlock) * static_cast<off_t>(kBlock);
            v.area = std::move(area);
            return v;
        }
        break;
    default:
        break;
    }
    auto old = is_old(copy_fd, h, file_fd, size);
    if (!old) return fail(old.error());
    v.state = *old ? State::Old : State::Other;
    return v;
}

// Whether fd holds exactly the copy's old text.
bool holds_old(int copy_fd, const Header& h, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto r = is_old(copy_fd, h, fd, st.st_size);
    return r && *r;
}

// Writes bytes over fd at `at`, whole; before each call whose clock has
// gone on since the step's record, the record again with the clock of now,
// so that the write's change time falls within the window it names.
std::expected<void, OsError> write_within(int fd, std::string_view bytes, off_t at, int copy_fd, Slot& slot) {
    const long long again = std::chrono::duration_cast<std::chrono::nanoseconds>(kRecordAgain).count();
    for (std::size_t put = 0; put < bytes.size();) {
        if (clock_now() - slot.clock > again) {
            slot.clock = clock_now();
            if (!write_slot(copy_fd, slot)) return std::unexpected(os_error(errno));
        }
        const ssize_t w = ::pwrite(fd, bytes.data() + put, bytes.size() - put, at + static_cast<off_t>(put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return std::unexpected(os_error(w < 0 ? errno : EIO));
        put += static_cast<std::size_t>(w);
    }
    return {};
}

// The kept text over the file open at target_fd from `from` on, in blocks,
// each recorded before it goes (the repair's area, named by the slot, says
// what the file held), then cut at its length and flushed.
std::expected<void, OsError> put_back(int copy_fd, int slot_fd, const Header& h, int target_fd, off_t from,
                                      const Area& area, std::uint64_t area_hash) {
    std::string buffer(kBlock, '\0');
    char* block = buffer.data();
    for (off_t done = from; done < h.size;) {
        if (start_stop && start_stop->stop_requested()) return std::unexpected(os_error(ECANCELED));
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(kBlock, h.size - done));
        auto got = read_at(copy_fd, block, want, h.text_at + done);
        if (!got) return std::unexpected(got.error());
        if (*got != want) return std::unexpected(os_error(EIO));
        const auto before = times_of(target_fd);
        if (!before) return std::unexpected(os_error(errno));
        Slot s = slot_of(kPuttingBack, *before, done, static_cast<off_t>(want), area.torn, 0, area_hash);
        if (!write_slot(slot_fd, s)) return std::unexpected(os_error(errno));
        if (auto w = write_within(target_fd, std::string_view(block, want), done, slot_fd, s); !w) return w;
        done += static_cast<off_t>(want);
    }
    const auto before = times_of(target_fd);
    if (!before) return std::unexpected(os_error(errno));
    if (before->size != h.size) {
        if (!write_slot(slot_fd, slot_of(kPuttingBack, *before, h.size, 0, area.torn, 0, area_hash)))
            return std::unexpected(os_error(errno));
        if (::ftruncate(target_fd, h.size) != 0) return std::unexpected(os_error(errno));
    }
    if (::fsync(target_fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

// The repair of a state its writer left: what the file holds recorded page
// by page in the copy (after the old text), then the old text put back.
std::expected<void, OsError> repair(int copy_fd, int slot_fd, const Header& h, int file_fd, int target_fd,
                                    const Verdict& v) {
    if (v.state == State::Resume && v.area) return put_back(copy_fd, slot_fd, h, target_fd, v.from, *v.area, h.slot.pages);
    struct stat st {};
    if (::fstat(file_fd, &st) != 0) return std::unexpected(os_error(errno));
    auto pages = file_pages(file_fd, st.st_size, h.size);
    if (!pages) return std::unexpected(pages.error());
    const std::string text = area_text(st.st_size, *pages);
    if (::ftruncate(slot_fd, h.text_at + h.size) != 0) return std::unexpected(os_error(errno));
    for (std::size_t put = 0; put < text.size();) {
        const ssize_t w = ::pwrite(slot_fd, text.data() + put, text.size() - put, h.text_at + h.size + static_cast<off_t>(put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return std::unexpected(os_error(w < 0 ? errno : EIO));
        put += static_cast<std::size_t>(w);
    }
    return put_back(copy_fd, slot_fd, h, target_fd, 0, Area{st.st_size, std::move(*pages)}, hash_of(text));
}

// A dead writer's whole new text, the old text's tail after it cut off at
// `end` and flushed, recorded before as the writer's own cut is.
bool cut_at_end(int slot_fd, int file_fd, int target_fd, off_t end) {
    const auto before = times_of(target_fd);
    if (!before) return false;
    const auto head = hash_head(file_fd, end);
    if (!head || !write_slot(slot_fd, slot_of(kCutting, *before, end, 0, before->size, *head, 0))) return false;
    return ::ftruncate(target_fd, end) == 0 && ::fsync(target_fd) == 0;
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

// The judging and the repair of a copy its caller holds (copy_fd to read it,
// slot_fd to record in it) over the file open at file_fd, named file_name in
// dir_fd: the old text goes back only over a state its writer left, judged
// again under the file's lock; a file changed since is left as it is, its
// old text kept where the user finds it. write_fd, when given, is the file
// open for writing (a live writer's own), else it is opened by name. A live
// writer's whole new text goes back too: its write failed.
// A writer's settling (refused set) waits on another program's lock for a
// bounded time and refuses with its text; the start's never waits.
Settled settle_held(int folder_fd, const char* name, int copy_fd, int slot_fd, const Header& h, int file_fd, int write_fd,
                    int dir_fd, const std::string& file_name, std::vector<std::string>* notes, bool live,
                    OsError* refused) {
    const auto drop = [&] {
        (void)::unlinkat(folder_fd, name, 0);
        (void)::unlinkat(folder_fd, (std::string(name) + std::string(kToldSuffix)).c_str(), 0);
        return Settled::Gone;
    };
    const Path shown(h.path);
    const Path copy_path = kept_folder() / name;
    const auto keep_aside = [&](const char* kind, const std::string& why) {
        const auto aside = put_aside(copy_fd, h, dir_fd, file_name, folder_fd);
        if (!aside) return Settled::Left;
        tell(notes, {kind, shown, *aside, why + path_text(*aside)});
        return drop();
    };
    const std::string changed = path_text(shown) +
                                " changed after a write of it was cut short: it is left as it is, and its text from before that write is kept in ";
    // A dead writer's whole new text is the write's end; a live writer's failed.
    const auto undone = [&](const Verdict& v) { return v.state == State::Old || (v.state == State::New && !live && v.cut < 0); };
    auto state = judge(copy_fd, h, file_fd);
    if (!state) return Settled::Left;
    if (undone(*state)) return drop();
    if (state->state == State::Other) return keep_aside("changed", changed);
    Fd opened;
    if (write_fd < 0) {
        opened = Fd(::openat(dir_fd, file_name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat now {}, was {};
        if (opened.get() < 0 || ::fstat(opened.get(), &now) != 0 || ::fstat(file_fd, &was) != 0 || now.st_ino != was.st_ino ||
            now.st_dev != was.st_dev) {
            const int err = opened.get() < 0 ? errno : ESTALE;
            tell_once(folder_fd, name, notes,
                      {"unwritable", shown, copy_path,
                       path_text(shown) + " was left cut short by a write and cannot be written now (" + os::error_text(err) +
                           "): its old text is kept in " + path_text(copy_path) + " and goes back at the next start"});
            return Settled::Left;
        }
        write_fd = opened.get();
    }
    Fd target(::fcntl(write_fd, F_DUPFD_CLOEXEC, 0));
    if (target.get() < 0) return Settled::Left;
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
    state = judge(copy_fd, h, file_fd);
    if (!state) return Settled::Left;
    if (undone(*state)) return drop();
    if (state->state == State::Other) return keep_aside("changed", changed);
    if (state->state == State::New && !live) {
        // The cut its writer did not get to, recorded as its own was.
        if (!cut_at_end(slot_fd, file_fd, target.get(), state->cut)) return Settled::Left;
        log()->info("fs_guard: finished the write of {}, cut short after its last step", path_text(shown));
        return drop();
    }
    // The repair is a step of its own: cut short, the next one sees its state.
    if (!repair(copy_fd, slot_fd, h, file_fd, target.get(), *state)) return Settled::Left;
    log()->info("fs_guard: put back the old text of {}, whose write was cut short", path_text(shown));
    return drop();
}

// A copy in folder_fd that nobody holds: settled over its file (settle_held)
// when that file can be reached; a copy whose file cannot be reached or
// written now stays for the next try (a file gone for good, for a time).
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
    return settle_held(folder_fd, name, copy.get(), copy.get(), *h, t.fd.get(), -1, t.dir_fd, t.name, notes, false, refused);
}

// What the start clears after its time: old texts kept in the folder of
// copies and beside their files, each only while it is as it was put there.
// A copy moved out of the way stays until it is settled.
void clear_expired(int) { kept_texts::clear_expired(beside_folder()); }
// Why the opened folder of copies takes no new copy (a read-only mount, a
// folder its user may not write), 0 when it takes one; asked without making
// a file there, which a kill could leave behind.
int unusable(int folder_fd) {
    struct statvfs fs {};
    if (::fstatvfs(folder_fd, &fs) == 0 && (fs.f_flag & ST_RDONLY)) return EROFS;
    if (::faccessat(folder_fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno;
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
        if (state && (state->state == State::Old || (state->state == State::New && state->cut < 0))) return drop();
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
    start_stop = &stop;
    struct Reset {
        ~Reset() {
            in_start_repair = false;
            start_stop = nullptr;
        }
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

void KeptRepairs::settle() {
    if (thread_.joinable()) thread_.join();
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

namespace {
constexpr std::uint64_t kP1 = 0x9e3779b185ebca87ULL, kP2 = 0xc2b2ae3d27d4eb4fULL, kP3 = 0x165667b19e3779f9ULL;
std::uint64_t rotl(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }
std::uint64_t round_of(std::uint64_t lane, std::uint64_t word) { return rotl(lane + word * kP2, 31) * kP1; }
std::uint64_t word_at(const unsigned char* p) {
    std::uint64_t w = 0;
    for (int b = 0; b < 8; ++b) w |= static_cast<std::uint64_t>(p[b]) << (8 * b);
    return w;
}
}  // namespace

void StreamHash::stripe(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) lanes_[i] = round_of(lanes_[i], word_at(p + 8 * i));
}

void StreamHash::update(std::string_view bytes) {
    length_ += bytes.size();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    if (tail_len_ > 0) {
        const std::size_t take = std::min(n, sizeof tail_ - tail_len_);
        std::memcpy(tail_ + tail_len_, p, take);
        tail_len_ += take;
        p += take;
        n -= take;
        if (tail_len_ < sizeof tail_) return;
        stripe(tail_);
        tail_len_ = 0;
    }
    for (; n >= sizeof tail_; n -= sizeof tail_, p += sizeof tail_) stripe(p);
    std::memcpy(tail_, p, n);
    tail_len_ = n;
}

std::uint64_t StreamHash::value() const {
    std::uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    for (const auto lane : lanes_) h = (h ^ round_of(0, lane)) * kP1 + kP3;
    h += length_;
    std::size_t at = 0;
    for (; at + 8 <= tail_len_; at += 8) h = rotl(h ^ round_of(0, word_at(tail_ + at)), 27) * kP1 + kP3;
    for (; at < tail_len_; ++at) h = rotl(h ^ (tail_[at] * kP3), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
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

std::expected<void, OsError> KeptCopy::room_for(const struct stat& st) {
    if (kept_folder().empty()) return std::unexpected(OsError{ENOTSUP, "no folder to keep the old text in"});
    Fd folder(open_folder());
    if (folder.get() < 0) return std::unexpected(folder_error(errno));
    // A folder that takes no copy (read-only, immutable) refuses now, with its cause.
    if (const int cause = unusable(folder.get()); cause != 0) return std::unexpected(folder_error(cause));
    // Room for the whole copy first: a copy that cannot be whole copies nothing.
    struct statvfs room {};
    if (::fstatvfs(folder.get(), &room) == 0) {
        const auto free_bytes = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
        const auto needed = static_cast<unsigned long long>(st.st_size) + kPagesSize + 8192 + 2 * room.f_frsize + 65536;
        if (free_bytes < needed) return std::unexpected(folder_error(ENOSPC));
    }
    return {};
}

std::expected<KeptCopy, OsError> KeptCopy::keep(int read_fd, const struct stat& st, int dir_fd, const std::string& name,
                                                off_t whole) {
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
    if (auto room = room_for(st); !room) return std::unexpected(room.error());
    // Every failure to make the copy is the folder's, told with its cause.
    const auto failed = [](const OsError& e) { return std::unexpected(folder_error(e.code)); };
    // Read under the file's lock: another program's step does not come between.
    auto locked = FileLock::take(read_fd, F_RDLCK, lock::kWriterWait);
    if (!locked) return std::unexpected(locked.error());
    const auto before = times_of(read_fd);
    if (!before || before->size != st.st_size) return std::unexpected(os_error(before ? ESTALE : errno));
    const std::string header = header_text(st, identity_of(read_fd), whole, path, slot_of(kKept, *before, 0, 0, before->size, 0, 0));
    auto file = NewFile::create_at(folder.get(), own, Path(own), NewFile::Existing::Refuse, 0600);
    if (!file && file.error().code == EEXIST) return std::unexpected(os_error(EBUSY));
    if (!file) return failed(file.error());
    if (auto w = file->write(header); !w) return failed(w.error());
    std::string buffer(kBlock, '\0');
    char* block = buffer.data();
    off_t done = 0;
    for (;;) {
        const ssize_t got = ::pread(read_fd, block, kBlock, done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error(errno));
        if (got == 0) break;
        if (auto w = file->write(std::string_view(block, static_cast<std::size_t>(got))); !w) return failed(w.error());
        // Its write-back starts as it goes: the commit's flush waits for less.
        (void)::sync_file_range(file->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        done += got;
    }
    // It changed meanwhile: the copy would not be its old text.
    const auto after = times_of(read_fd);
    if (done != st.st_size || !after || after->changed != before->changed || after->size != before->size)
        return std::unexpected(os_error(ESTALE));
    auto lock = file->commit_held();
    if (!lock) return failed(lock.error());
    KeptCopy out;
    out.folder_fd_ = folder.release();
    out.lock_fd_ = *lock;
    out.name_ = own;
    out.read_fd_ = ::fcntl(read_fd, F_DUPFD_CLOEXEC, 0);
    out.dir_fd_ = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    out.file_name_ = name;
    out.changed_ = before->changed;
    out.size_ = before->size;
    return out;
}

KeptCopy::KeptCopy(KeptCopy&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      read_fd_(std::exchange(other.read_fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::move(other.name_)),
      file_name_(std::move(other.file_name_)),
      hash_(other.hash_),
      written_(std::exchange(other.written_, 0)),
      changed_(other.changed_),
      size_(other.size_) {}

KeptCopy& KeptCopy::operator=(KeptCopy&& other) noexcept {
    if (this != &other) {
        release();
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        read_fd_ = std::exchange(other.read_fd_, -1);
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        name_ = std::move(other.name_);
        file_name_ = std::move(other.file_name_);
        hash_ = other.hash_;
        written_ = std::exchange(other.written_, 0);
        changed_ = other.changed_;
        size_ = other.size_;
    }
    return *this;
}

KeptCopy::~KeptCopy() { release(); }

void KeptCopy::release() {
    for (int* fd : {&lock_fd_, &folder_fd_, &read_fd_, &dir_fd_})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

namespace {
// The file as this writer last left it (its change time and size), or the
// refusal of a step over a file someone else changed meanwhile.
std::expected<Times, OsError> as_left(int target_fd, long long changed, off_t size) {
    const auto now = times_of(target_fd);
    if (!now) return std::unexpected(os_error(errno));
    if (now->changed != changed || now->size != size)
        return std::unexpected(OsError{ESTALE, "the file changed while it was being written, so the write stops there"});
    return *now;
}
}  // namespace

std::expected<void, OsError> KeptCopy::write_step(int target_fd, std::string_view bytes) {
    if (lock_fd_ < 0) return std::unexpected(os_error(EBADF));
    while (!bytes.empty()) {
        const std::string_view step = bytes.substr(0, kStepMost);
        auto locked = FileLock::take(target_fd, F_WRLCK, lock::kWriterWait);
        if (!locked) return std::unexpected(locked.error());
        const auto before = as_left(target_fd, changed_, size_);
        if (!before) return std::unexpected(before.error());
        const off_t length = static_cast<off_t>(step.size());
        // The hashes of the step's pages first, then the slot that names them.
        const std::string pages = hashes_text(page_hashes(written_, step));
        const auto full = [](int code) { return std::unexpected(is_full(code) ? folder_error(code) : os_error(code)); };
        if (::pwrite(lock_fd_, pages.data(), pages.size(), kPagesAt) != static_cast<ssize_t>(pages.size())) return full(errno);
        Slot s = slot_of(kStepping, *before, written_, length, before->size, hash_.value(), hash_of(pages));
        if (!write_slot(lock_fd_, s)) return full(errno);
        if (auto w = write_within(target_fd, step, written_, lock_fd_, s); !w) return w;
        // Its write-back starts now, so that the disk works while the next step is fetched.
        (void)::sync_file_range(target_fd, written_, length, SYNC_FILE_RANGE_WRITE);
        hash_.update(step);
        written_ += length;
        const auto now = times_of(target_fd);
        if (!now) return std::unexpected(os_error(errno));
        if (!write_slot(lock_fd_, slot_of(kStepped, *now, written_, 0, now->size, hash_.value(), 0)))
            return std::unexpected(os_error(errno));
        changed_ = now->changed;
        size_ = now->size;
        bytes.remove_prefix(step.size());
    }
    return {};
}

std::expected<void, OsError> KeptCopy::finish(int target_fd) {
    if (lock_fd_ < 0) return std::unexpected(os_error(EBADF));
    auto locked = FileLock::take(target_fd, F_WRLCK, lock::kWriterWait);
    if (!locked) return std::unexpected(locked.error());
    const auto before = as_left(target_fd, changed_, size_);
    if (!before) return std::unexpected(before.error());
    const std::uint64_t h = hash_.value();
    if (!write_slot(lock_fd_, slot_of(kCutting, *before, written_, 0, before->size, h, 0)))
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
    Fd copy(::openat(folder_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.get() < 0) return std::unexpected(os_error(errno));
    const auto h = read_header(copy.get());
    if (!h) return std::unexpected(os_error(EIO));
    // Nothing written yet: nothing goes back.
    if (h->slot.state == kKept || read_fd_ < 0) {
        done();
        return {};
    }
    // Judged as the start judges a repair: only this writer's own state is
    // written over; a file someone changed meanwhile stays as it is.
    OsError refused;
    const Settled settled = settle_held(folder_fd_, name_.c_str(), copy.get(), lock_fd_, *h, read_fd_, target_fd, dir_fd_,
                                        file_name_, nullptr, true, &refused);
    if (settled != Settled::Gone) {
        release();  // left for the next start
        return std::unexpected(OsError{EIO, "the old text could not go back; it is kept for the next start"});
    }
    release();
    return {};
}

}  // namespace kept
}  // namespace quorvy::fs_guard
