/*
 * Notes down each old text that was put where the user finds it, and removes such texts later by
 * count and by age. The notes folder is the only state: nothing is held in memory between calls.
 * Recording a text writes its note through NewFile, then reads the folder back and drops the older
 * notes with the same file key; the expiry pass drops notes by their age. Both removals end in one
 * routine that deletes a text only while it still matches its note, and deletes the note either
 * way.
 */
#include "fs_guard/kept_texts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "fs_guard/kept_copy.hpp"
#include "fs_guard/os.hpp"

namespace quorvy::fs_guard::kept_texts {
namespace {

using os::Fd;
// "<dev>-<ino>.kept-where", named by the kept text's own numbers:
// "quorvy-kept-text 1\n<size> <change time> <hash> <file key> <put time>\n<path>".
// A note of an earlier run holds the path alone and proves nothing.
constexpr std::string_view kWhereSuffix = ".kept-where";
constexpr std::string_view kMagic = "quorvy-kept-text 1\n";
constexpr auto kLifetime = std::chrono::hours(24 * 30);
// A note must be shorter than this: one that fills the read buffer may have been cut, so read_note
// refuses it.
constexpr std::size_t kNoteMax = 8192;

// One number for a change time, so that it can be written to a note and compared exactly: 5 s and
// 7 ns give 5000000007.
long long ns_of(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Device 2049 and inode 77 give "2049-77". With kWhereSuffix added this is the name of the text's
// note.
std::string key_of(const struct stat& st) { return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino); }

struct Note {
    std::string name;  // in the notes folder
    bool proven = false;  // a record of what was put there, not a path alone
    off_t size = 0;
    // Both in nanoseconds since the epoch: changed is the text's change time, put the wall clock
    // when record ran, which orders a file's notes.
    long long changed = 0, put = 0;
    std::uint64_t hash = 0;
    // The file the text was kept for, not the text itself; notes are grouped by it.
    std::string file_key;
    Path where;
};

// After the first line, "120 5000000007 00000000000000ff 2049-77 9000" gives size 120, that change
// time, hash 255, file key "2049-77" and put time 9000. A field that does not parse voids the
// whole note, so a damaged record never leads to a removal.
std::optional<Note> read_note(int notes_fd, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has such a name.
    Fd fd(::openat(notes_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char buf[kNoteMax];
    const ssize_t got = ::pread(fd.get(), buf, sizeof buf, 0);
    if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buf) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(got));
    Note n;
    n.name = name;
    // Without the first line the whole content is the path, and proven stays false, so the text it
    // names is left alone.
    if (!text.starts_with(kMagic)) {
        n.where = Path(std::string(text));
        return n;
    }
    const auto line_end = text.find('\n', kMagic.size());
    if (line_end == std::string_view::npos) return std::nullopt;
    const char* at = text.data() + kMagic.size();
    const char* end = text.data() + line_end;
    long long size = 0;
    unsigned long long hash = 0;
    auto r = std::from_chars(at, end, size);
    // A number that runs up to the end means the next field is missing; stopping here also keeps
    // r.ptr + 1 within the line.
    if (r.ec != std::errc() || r.ptr == end) return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, n.changed);
    if (r.ec != std::errc() || r.ptr == end) return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, hash, 16);
    if (r.ec != std::errc() || r.ptr == end) return std::nullopt;
    const char* key_at = r.ptr + 1;
    // The key ends at the first space, so a file key must not contain one.
    const char* key_end = std::find(key_at, end, ' ');
    if (key_end == end) return std::nullopt;
    n.file_key.assign(key_at, key_end);
    r = std::from_chars(key_end + 1, end, n.put);
    if (r.ec != std::errc()) return std::nullopt;
    n.size = static_cast<off_t>(size);
    n.hash = hash;
    // Everything after the second newline is the path, so a path with newlines in it is read back
    // whole.
    n.where = Path(std::string(text.substr(line_end + 1)));
    n.proven = true;
    return n;
}

std::vector<Note> read_notes(int notes_fd) {
    std::vector<Note> notes;
    Fd listing(::openat(notes_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (!dir) return notes;
    // From here the DIR owns the descriptor and closedir closes it; without the release it would
    // be closed twice.
    listing.release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (std::string_view(e->d_name).ends_with(kWhereSuffix)) names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& name : names)
        if (auto n = read_note(notes_fd, name)) notes.push_back(std::move(*n));
    return notes;
}

// The text a note names goes only while it is the very file put there (its
// numbers name the note), of the size, change time and hash recorded.
void remove_if_as_put(const Note& n) {
    if (!n.proven) return;
    Fd fd(::open(n.where.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A write, chmod or rename moves the change time, so a text touched in such a way no longer
    // matches and stays.
    if (key_of(st) + std::string(kWhereSuffix) != n.name || st.st_size != n.size || ns_of(st.st_ctim) != n.changed)
        return;
    kept::StreamHash hash;
    std::string buffer(1 << 20, '\0');
    for (off_t at = 0; at < st.st_size;) {
        const ssize_t got = ::pread(fd.get(), buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        // A read error, or a file that became shorter than its recorded size, leaves the text in
        // place.
        if (got <= 0) return;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        at += got;
    }
    if (hash.value() != n.hash) return;
    // Hashing a large text takes time, so the path is looked up again: it must still name the file
    // that was hashed.
    struct stat named {};
    if (::lstat(n.where.c_str(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev)
        (void)::unlink(n.where.c_str());
}

void drop(int notes_fd, const Note& n) {
    remove_if_as_put(n);
    (void)::unlinkat(notes_fd, n.name.c_str(), 0);
}

}  // namespace

void record(const Path& notes_folder, int dir_fd, const std::string& as, const Path& where, std::uint64_t hash,
            const std::string& file_key) {
    // Failures here are silent: without a note the text simply stays where it is.
    struct stat st {};
    if (::fstatat(dir_fd, as.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (::mkdir(notes_folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    Fd notes(::open(notes_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (notes.get() < 0) return;
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%lld %lld %016llx ", static_cast<long long>(st.st_size),
                                ns_of(st.st_ctim), static_cast<unsigned long long>(hash));
    const std::string text = std::string(kMagic) + std::string(line, static_cast<std::size_t>(n)) + file_key + " " +
                             std::to_string(now) + "\n" + where.string();
    const std::string name = key_of(st) + std::string(kWhereSuffix);
    // A note of an earlier text that had these numbers goes first.
    (void)::unlinkat(notes.get(), name.c_str(), 0);
    // Written whole before it gets its name, so that a reader never meets half a note.
    auto file = NewFile::create_at(notes.get(), name, notes_folder / name, NewFile::Existing::Refuse, 0600);
    if (!file || !file->write(text) || !file->commit()) return;
    // The file's texts, newest first: those past the newest few go.
    std::vector<Note> mine;
    // The listing includes the note just committed, so the new text counts towards kMaxPerFile.
    for (auto& note : read_notes(notes.get()))
        if (note.proven && note.file_key == file_key) mine.push_back(std::move(note));
    std::ranges::sort(mine, [](const Note& a, const Note& b) { return a.put > b.put; });
    // With a limit of 3 and put times 50, 40, 30, 20 and 10, the notes at 20 and 10 go.
    for (std::size_t i = kMaxPerFile; i < mine.size(); ++i) drop(notes.get(), mine[i]);
}

void clear_expired(const Path& notes_folder) {
    Fd notes(::open(notes_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (notes.get() < 0) return;
    for (const auto& n : read_notes(notes.get())) {
        struct stat st {};
        if (::fstatat(notes.get(), n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The age is that of the note file, not its put field, so notes holding a path alone
        // expire too.
        const auto made = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        if (std::chrono::system_clock::now() - made > kLifetime) drop(notes.get(), n);
    }
}

}  // namespace quorvy::fs_guard::kept_texts
