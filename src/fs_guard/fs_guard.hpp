#pragma once
// The path guard: stateless checks that keep user-chosen paths out of the
// application's own folders, keep id-built file names inside their folder and
// refuse unsafe workspace and git folders. Every refusal is the text the
// calling command hands to the front end unchanged.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvy::fs_guard {

using Path = std::filesystem::path;
template <class T>
using Checked = std::expected<T, std::string>;

// The application's own folders (data, local data, config and cache, as the
// framework's Paths::owned_folders lists them), in order, each canonical when
// it exists; empty entries are left out.
std::vector<Path> app_owned_roots(const std::vector<Path>& folders);

// True when root's components lead path's, compared byte for byte. Resolves
// nothing: callers canonicalise first or refuse "..".
bool path_within(const Path& path, const Path& root);

// The canonical path of an existing file or folder outside the roots.
Checked<Path> resolve_existing_outside(const Path& path, const std::vector<Path>& roots);

// Where a file may be written outside the roots: the canonical parent joined
// with the name as given. A check only: writers use NewFile, which opens what
// it checked.
Checked<Path> resolve_new_file_outside(const Path& path, const std::vector<Path>& roots);

// Refused for a path holding a NUL byte, which the system would cut short.
inline constexpr std::string_view kPathHasNul = "path must not contain NUL";

// A system call's failure: errno and its text.
struct OsError {
    int code = 0;
    std::string text;
};

namespace kept {
class KeptCopy;
}

// A file written where the user chose, outside the roots. The folder is opened
// once and refused by descriptor when it or any folder above it is one of the
// roots (device and inode, so links, bind mounts and renames cannot lead
// there); the bytes go to a file beneath that descriptor, never through a
// link: an unnamed one where the file system offers it, else a temporary name
// created exclusively; and commit() names it and renames it over the chosen
// name beneath the same descriptor. A name that is a link is followed once to
// its canonical target, which is then checked the same way. Dropped
// uncommitted, the temporary file is removed.
// A file it replaces is refused as opening it for writing would refuse it
// (EACCES for a file this process may not write), and gives the new one its
// owner, extended attributes (its POSIX ACL among them) and mode. Where the
// new file cannot have them all (an owner this process cannot give, an
// attribute it cannot set), where the file has other links, where it is
// mounted at its name, or where the folder refuses new files, the bytes go
// over the file itself instead: its old text is kept, as the first bytes are
// about to go, in the program's folder of kept copies (a write is refused,
// naming that folder, when it has no room for the copy), goes back when the
// write fails over what that writer left, and goes back at the
// next start (or the next write of the file) when the writer died, but only
// over the torn state that writer left (kept_copy.hpp); a file its user may
// write but not read is written over with no copy, as a shell writes it;
// commit() cuts the file at the end of what was written. Each writer holds a lock on its temporary file until the rename; the
// "<name>.quorvy-partial" files in the folder that nobody holds (of writers
// killed before their rename) are removed when the next one starts.
class NewFile {
public:
    enum class Existing { Replace, Refuse };
    static Checked<NewFile> create(const Path& path, const std::vector<Path>& roots,
                                   Existing existing = Existing::Replace);
    // The same beneath a folder the caller opened and checked (the
    // descriptor is duplicated, not taken), name one component of it, shown
    // the path for path(). A link at the name fails with ELOOP, a folder
    // with EISDIR, any file under Refuse with EEXIST.
    // new_mode (less the umask) is the mode of a file that did not exist.
    static std::expected<NewFile, OsError> create_at(int folder_fd, const std::string& name, const Path& shown,
                                                     Existing existing = Existing::Replace, mode_t new_mode = 0666);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // The file the bytes go to, open for writing at its start.
    int fd() const { return fd_; }
    // The bytes go over the file itself (see above).
    bool in_place() const { return in_place_; }
    // The canonical folder joined with the name.
    const Path& path() const { return path_; }
    // All the bytes, at the end of what was written so far.
    std::expected<void, OsError> write(std::string_view bytes);
    // The file's whole new text in one call, nothing written before: written
    // in place, a kill after its last step leaves the write's end, which the
    // next start keeps (a write in pieces is put back then).
    std::expected<void, OsError> write_all(std::string_view bytes);
    // Closes the file and renames it into place (EEXIST under Refuse when the
    // name appeared meanwhile); on failure the temporary file is removed.
    std::expected<void, OsError> commit();
    // commit() that hands over the file's descriptor, still locked, instead
    // of closing it: for a file whose lock tells others its writer lives.
    std::expected<int, OsError> commit_held();
    // Removes the temporary file now (in place: puts the old text back).
    void discard();
    // What the opening found and said of a write of the file cut short
    // earlier (its old text put beside it), for the answer of the command.
    const std::vector<std::string>& notes() const { return notes_; }

private:
    NewFile() = default;
    std::expected<void, OsError> name_unnamed();
    std::expected<void, OsError> start_in_place(const struct stat& st);
    std::expected<void, OsError> finish_in_place();
    std::expected<void, OsError> keep_old();
    int dir_fd_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temp_name_;
    bool unnamed_ = false;  // an unnamed file, named only at commit
    Path path_;
    Existing existing_ = Existing::Replace;
    bool in_place_ = false;
    std::unique_ptr<kept::KeptCopy> kept_;  // the old text's copy while written in place
    int old_fd_ = -1;  // the file to read its old text from, until it is kept
    off_t whole_ = 0;  // the new text's length, given all at once (write_all)
    std::vector<std::string> notes_;
};

// The names of NewFile's temporary files: "<name>.quorvy-partial" and
// "<name>.quorvy-partial-<n>", which listings of the user's folders leave out.
bool is_partial_name(std::string_view name);
// Removes the temporary files in an opened folder that no live writer holds
// (of writers killed between their link and their rename).
void sweep_dead_partials(int folder_fd);
// The same for one such file of the folder, met by a listing.
void clear_dead_partial(int folder_fd, const char* name);
// The program's folder of kept copies (made by the caller, private to it),
// named at start before any file is written; without one a file is never
// written in place. repair_kept_copies, at each start, clears the
// copies a killed writer left half made and puts back the old text of every
// file whose in-place write was cut short, where the file still holds what
// that writer left; a file changed since keeps its text, the old one put
// beside it (notify_kept), and a file out of reach keeps its copy for later.
void set_kept_copies_folder(const Path& folder);
// It never waits on another program's lock (a locked file is left for the
// next start, with a notice); a stop ends it between files.
void repair_kept_copies(std::stop_token stop = {});
// The start's repair on a thread of its own, beside the window, so that the
// program answers whatever the kept copies hold; its owner stops and joins it.
class KeptRepairs {
public:
    KeptRepairs() = default;
    KeptRepairs(const KeptRepairs&) = delete;
    KeptRepairs& operator=(const KeptRepairs&) = delete;
    ~KeptRepairs() { stop(); }
    void start();
    void stop();
    // Waits until the repair has run to its end (a test's restart).
    void settle();

private:
    std::jthread thread_;
};
// While alive, a wait of this thread's writes on another program's lock on
// their file ends as soon as cancel is set (a transfer's cancel).
class CancelLockWaits {
public:
    explicit CancelLockWaits(const std::atomic<bool>& cancel);
    CancelLockWaits(const CancelLockWaits&) = delete;
    CancelLockWaits& operator=(const CancelLockWaits&) = delete;
    ~CancelLockWaits();

private:
    const std::atomic<bool>* saved_;
};
// Before a file is read to be written again (an edit, an undo, an append), a
// write of it that was cut short is settled first, as NewFile settles it
// before writing, so that the text read is the one the write goes over.
// Answers what it said (as NewFile::notes); EBUSY while a live writer writes it.
std::expected<std::vector<std::string>, OsError> settle_before_reading(int dir_fd, const std::string& name);
// What became of a kept copy that could not simply go back: the file changed
// since its write was cut short (left as it is, the old text put beside it),
// or it cannot be reached or written now (the copy stays for the next try).
struct KeptNotice {
    std::string kind;  // "changed", "gone", "unreached", "unwritable", "locked", "left", "no-folder"
    Path file;         // the file, as its writer named it
    Path kept_at;      // where its old text is now
    std::string text;  // the notice, for the user
};
// Where the notices go (the window, at start); without a sink they are logged only.
void set_kept_notices(std::function<void(const KeptNotice&)> sink);
void notify_kept(const KeptNotice& notice);
// An old text kept outside the folder of copies (a remote write's, beside its
// records), recorded as put there for the file named owner: it goes with the
// others after its time, and only while it is still as it was put.
void record_kept_text(const Path& text, const std::string& owner);

// A file with no name yet in an opened folder (O_TMPFILE), so that a writer
// cut short leaves nothing; -1 where the file system or /proc offers none.
int open_unnamed(int folder_fd, mode_t mode);
// Names such a file in the folder; fails (errno set, EEXIST for a name that
// is taken) without replacing anything. 0 on success, as linkat.
int name_unnamed(int fd, int folder_fd, const char* name);

// A file's device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The code that leads the refusal of a path into the roots.
inline constexpr std::string_view kAppOwnedCode = "app_owned";

// What a read of a FIFO, a device or a socket fails with (EINVAL): such a
// file is only looked at, never read, so that no read waits on a writer.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// An existing file or folder outside the roots, opened for reading: the one
// way a user's, an agent's or a setting's path is read. The path is checked
// as resolve_existing_outside checks it (a link is followed once to its
// canonical target; the same refusals), then that canonical path is opened
// component by component beneath folder descriptors, never following a link,
// and the folders on the way, the folders above the last one (through "..",
// so a rename since the walk cannot lead there) and the file itself are
// refused by device and inode when one is a root. Everything later reads
// fd(), never the name. Only a regular file or a folder is opened for
// reading; any other kind is kept as a handle (O_PATH) that opens nothing
// and that every read refuses at once.
class ReadFile {
public:
    // Read: opened for reading as above. Handle: every kind kept as a handle,
    // so that a file without read permission opens too, for a name handed to
    // another program (see still_at_path).
    enum class Access { Read, Handle };
    // When the checks passed and only opening the file itself failed (no
    // read permission, say), open_failed gets that error as well, for callers
    // that word it as a read failure.
    static Checked<ReadFile> open(const Path& path, const std::vector<Path>& roots, OsError* open_failed = nullptr,
                                  Access access = Access::Read);
    ReadFile(ReadFile&& other) noexcept;
    ReadFile& operator=(ReadFile&& other) noexcept;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile();

    // Read-only, blocking, for a regular file; a folder's descriptor for
    // walk_beneath; else a handle.
    int fd() const { return fd_; }
    // The canonical path that was checked, for names and texts only.
    const Path& path() const { return path_; }
    // A name that leads to the opened file itself whatever its path names
    // meanwhile (/proc/self/fd/<n>), for a library that takes only names;
    // valid while this is open.
    Path bound_path() const { return Path("/proc/self/fd") / std::to_string(fd_); }
    // The opened file's, as it was when opened.
    const struct stat& stat() const { return st_; }
    bool is_regular() const { return S_ISREG(st_.st_mode); }
    bool is_folder() const { return S_ISDIR(st_.st_mode); }
    // Nothing for a regular file; EISDIR for a folder, kNotRegularFile for any
    // other kind: for a caller that reads fd() itself.
    std::expected<void, OsError> check_regular() const;
    // The roots' ids as they were when the file was opened.
    const std::vector<FileId>& root_ids() const { return roots_; }
    // The bytes from the current offset to the end; EFBIG past limit bytes,
    // EISDIR for a folder, kNotRegularFile for any other kind.
    std::expected<std::string, OsError> read_all(std::uint64_t limit = UINT64_MAX) const;
    // Nothing when the checked path, walked again from "/" without following
    // a link, leads to the opened file now: before the name is handed to a
    // program that opens it itself. ELOOP for a link on the way, ESTALE for
    // another file there.
    std::expected<void, OsError> still_at_path() const;

private:
    ReadFile() = default;
    int fd_ = -1;
    Path path_;
    struct stat st_ {};
    std::vector<FileId> roots_;
};

// One entry walk_beneath meets: the folder it is in, its name there, its
// "/"-joined path below the walked folder and its own status (a link's, not
// its target's).
struct WalkEntry {
    int folder_fd;
    const char* name;
    const std::string& relative;
    const struct stat& st;
};
enum class WalkStep { Next, SkipFolder, Stop };
struct WalkError {
    std::string relative;  // where it failed, "" for the walked folder
    OsError error;
};
// Walks a folder ReadFile opened, depth first, each folder met before its
// entries, every folder opened beneath the one above it without following a
// link. Links are met and never followed; a folder that is one of the roots
// is passed over. True when the walk ran to the end, false when visit stopped it.
std::expected<bool, WalkError> walk_beneath(const ReadFile& folder,
                                            const std::function<WalkStep(const WalkEntry&)>& visit);
// The same for a folder opened for reading beneath a folder ReadFile opened
// (with open_beneath), given that ReadFile's root_ids(); relative paths are
// below the given folder. The descriptor stays the caller's.
std::expected<bool, WalkError> walk_beneath(int folder_fd, const std::vector<FileId>& root_ids,
                                            const std::function<WalkStep(const WalkEntry&)>& visit);
// Opens a regular file walk_beneath met, for reading; ESTALE when the name
// no longer holds the file that was met.
std::expected<int, OsError> open_entry(const WalkEntry& entry);

// Opens an absolute path that holds no links (as a check resolved it)
// without following any: a folder or name swapped for a link since the check
// fails with ELOOP instead of leading elsewhere. The descriptor is the caller's.
std::expected<int, OsError> open_without_links(const Path& path, int flags, mode_t mode = 0);

// open_without_links for a regular file only: opened without blocking, so
// that a FIFO met there (with or without a peer) or a device holds neither
// the open nor anything after it, and refused unless the opened file is a
// regular one (EISDIR for a folder, else kNotRegularFile). Blocking again
// once open, unless flags ask for O_NONBLOCK.
std::expected<int, OsError> open_regular_without_links(const Path& path, int flags, mode_t mode = 0);
// The bytes of a regular file opened so, read as ReadFile::read_all reads.
std::expected<std::string, OsError> read_file_without_links(const Path& path, std::uint64_t limit = UINT64_MAX);

// The same open and check for a name that leads where it should by design
// (the application's own folders, a fixed file of the desktop's in the home)
// or that lies beneath a folder descriptor already checked: openat(at_fd,
// name, flags) without blocking, kept only for a regular file.
std::expected<int, OsError> open_regular(int at_fd, const Path& name, int flags, mode_t mode = 0);
// The bytes of a regular file opened so (flags may add O_NOFOLLOW); EFBIG past limit.
std::expected<std::string, OsError> read_regular_file(const Path& path, std::uint64_t limit = UINT64_MAX,
                                                      int flags = 0);
// The same for a name beneath at_fd.
std::expected<std::string, OsError> read_regular_file_at(int at_fd, const Path& name, std::uint64_t limit = UINT64_MAX,
                                                         int flags = 0);
// Copies the regular file at from, opened as open_regular opens it (flags
// may add O_NOFOLLOW), to to: the bytes go to a new file beneath to's folder
// (NewFile::create_at) with from's permission bits, flushed and renamed over
// the name, so that to holds either the whole copy or what it held before.
// For names that lead where they should by design, as read_regular_file.
std::expected<void, OsError> copy_regular_file(const Path& from, const Path& to, int flags = 0);
// read_regular_file's bytes as a stream, for readers written against an
// input file stream: failed as such a stream that could not open the file
// when the read fails, at once for a FIFO or a device.
class RegularFileStream : public std::istringstream {
public:
    explicit RegularFileStream(const Path& path, std::uint64_t limit = UINT64_MAX);
    bool is_open() const { return open_; }

private:
    bool open_ = false;
};

// Opens a "/"-separated relative path beneath an opened folder without
// following any link on the way or at its end (ELOOP); EINVAL for an empty,
// ".", ".." or NUL piece. The descriptor is the caller's.
std::expected<int, OsError> open_beneath(int folder_fd, std::string_view relative, int flags);

// The folder above such a path, opened the same way, and the last name, for
// the *at calls that create, remove or rename beneath it.
class ParentFolder {
public:
    ParentFolder(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    ParentFolder(ParentFolder&& other) noexcept;
    ParentFolder& operator=(ParentFolder&&) = delete;
    ~ParentFolder();
    int fd() const { return fd_; }
    const char* name() const { return name_.c_str(); }
    // Removes the name and, for a folder, everything beneath it, never
    // following a link.
    std::expected<void, OsError> remove_all() const;

private:
    int fd_;
    std::string name_;
};
std::expected<ParentFolder, OsError> open_parent_without_links(const Path& path);

// A folder the application keeps using after the user chose it (the team
// drive's location, an agent code root, a workspace folder): its path and the
// device and inode it had when it was chosen. Every use opens it again and
// compares, so a name swapped for a link or for another folder since the
// choice leads nowhere; callers work beneath the descriptor it gives, never
// by its name.
struct StoredRoot {
    Path path;
    FileId id;
    bool operator==(const StoredRoot&) const = default;
};
// Opens the chosen folder through ReadFile and keeps its canonical path and
// id. A folder that resolves but cannot be opened for reading (no read
// permission) is kept too, its id taken without following a link.
Checked<StoredRoot> choose_root(const Path& path, const std::vector<Path>& roots);
// The same for a folder kept by its name alone (an entry kept before its
// device and inode were): taken only when the name is the folder itself,
// reached through no link (each component opened with O_NOFOLLOW), or, when
// home is given, when the only link on its way is in the home folder's own
// path (the name beneath home leads to the same place beneath the resolved
// home); a name that leads anywhere else is refused with root_changed_text,
// as a changed root is.
Checked<StoredRoot> named_root(const Path& path, const std::vector<Path>& roots,
                               const std::optional<Path>& home = std::nullopt);
// Opens a stored root for one use; refused with root_changed_text when the
// folder at its path is not the one that was chosen, and with ReadFile's
// text when nothing is there. When it is the chosen folder but cannot be
// opened for reading, unreadable (when given) gets that error.
Checked<ReadFile> open_root(const StoredRoot& root, const std::vector<Path>& roots, OsError* unreadable = nullptr);
// named_root, then open_root of what it kept.
Checked<ReadFile> open_named_root(const Path& path, const std::vector<Path>& roots, OsError* unreadable = nullptr);
// Makes the application's own folder at path: the folder itself and every
// missing folder above it with mkdirat beneath the folder above (the deepest
// existing one opened as ReadFile opens it), each opened after it was made
// without following a link, so a link put there meanwhile fails (ELOOP or
// ENOTDIR) instead of being kept. An existing folder reached without a link
// is taken as it is. Gives the canonical path and the id of the folder made.
std::expected<StoredRoot, OsError> make_root(const Path& path, const std::vector<Path>& roots);
// A folder the user names for the application to keep: one that exists at the
// name when the call begins is taken as choose_root takes it (through any
// link, resolved once, its canonical path and id kept); a missing one is made
// by make_root, so that only a link that appears meanwhile is refused.
std::expected<StoredRoot, OsError> take_or_make_root(const Path& path, const std::vector<Path>& roots);
// The user's home folder: HOME resolved through every link on its way (a
// home that is itself a link, or /home -> /var/home), with its device and
// inode, so that the folders the program names beneath it hold no link and
// a path under the home is compared with this form. Resolved once for each
// value HOME takes; none without an absolute HOME that names a folder.
std::optional<StoredRoot> user_home();
// An absolute path with its deepest existing part resolved through any link
// and the names below it kept as given: a folder the program makes later
// (its own under the home) named as it will be reached. Unchanged when
// relative, with "..", or when nothing of it resolves.
Path resolved_folder(const Path& path);
// "root_changed: <path> is no longer the folder that was chosen".
std::string root_changed_text(const Path& path);
inline constexpr std::string_view kRootChangedCode = "root_changed";

// Removes the tree at path: its parent is opened without following a link,
// the folder itself is opened beneath it (O_NOFOLLOW) and, when expected is
// given, compared with it by device and inode; everything below is then
// removed beneath that descriptor, never following a link. ELOOP for a link
// on the way, ESTALE when the folder is not the expected one; a missing path
// is no failure.
std::expected<void, OsError> remove_tree(const Path& path, std::optional<FileId> expected = std::nullopt);
// The same for the entry name inside an opened folder.
std::expected<void, OsError> remove_tree_at(int folder_fd, const std::string& name,
                                            std::optional<FileId> expected = std::nullopt);
// The folder name inside an opened folder removed whole: held
// (common::hold) against sweeps, renamed to aside in one step (never over
// anything: an unheld leftover there is removed first, a held one fails
// with EEXIST), flushed, then removed beneath as remove_tree_at removes. A
// kill midway leaves the folder whole under its name, or none of it there
// and what is left under aside, which the sweep of that folder clears when
// nobody holds it. A missing name is
// no failure; ELOOP for a link, ESTALE when it is not the expected folder.
std::expected<void, OsError> remove_tree_aside(int folder_fd, const std::string& name, const std::string& aside,
                                               std::optional<FileId> expected = std::nullopt);
// The path's file, link or folder removed whole, never through a link: a
// folder through remove_tree_aside under removal_aside(name), which
// sweep_removals clears when a kill left it. A missing path is no failure.
std::expected<void, OsError> remove_whole(const Path& path);
std::string removal_aside(std::string_view name);
bool is_removal_aside(std::string_view name);
// Removes what cut-short removals left in folder, unless a live removal of
// any process holds it; the names removed.
std::vector<std::string> sweep_removals(const Path& folder);

// What a confined run may reach, each by a descriptor the caller opened and
// checked (O_PATH will do): folders to read beneath, folders to read and
// change beneath (make, write, truncate, rename and remove), files to read,
// folders whose programs (or single programs) it may also run, and folders
// whose existing files (devices) it may read and write.
// When all_but is set, the rest of the machine too: every folder and file but
// those folders (the application's own), with the rights plain programs use
// (read, run, make, write, remove, links, sockets). Landlock only grants, so
// each folder on the way down to one of them gets no rule of its own; each of
// its other entries, as it is when the rules are made (a link none: its
// target has its own), gets one. Write folders take the same rights. Such a
// rule set is kept for the next runs of the same folders and follows what the
// kernel tells of the folders on the way (an entry made there gets its rule
// at the next run), so a run costs what they hold only once, not after each
// change there.
struct Reach {
    std::vector<int> read;
    std::vector<int> write;
    std::vector<int> read_files;
    std::vector<int> run;
    std::vector<int> use;
    std::optional<std::vector<Path>> all_but;
    // Folders made (0700, in a folder that is there) before the run where
    // rules, not a namespace, keep all_but out: there the program cannot make
    // entries in the folders on the way down to those, as it would make these
    // itself (ssh its ~/.ssh).
    std::vector<Path> made_where_ruled;
};
enum class Confinement { Applied, Unavailable, Covered };
// Runs work on a thread of its own that first confines itself with Landlock
// (and no_new_privs), both of which hold for that thread alone: whatever name
// work uses, for a library that goes by names, the file system refuses it
// with EACCES outside reach. The thread ends with work, as the confinement
// cannot be lifted. On a kernel without Landlock (or with only its first ABI,
// which refuses every rename between folders), or where a filter of the
// process's answers EPERM, work runs on that thread unconfined, as the
// caller's checked descriptors alone would have it, and Unavailable says so;
// any other failure to confine runs nothing. What the process loads once for
// all its threads (the time zone, the resolver's configuration, character
// set modules) is loaded first, on the calling thread. An exception of work is thrown again here. A process work starts
// is confined as the thread is, for good.
std::expected<Confinement, OsError> confined(const Reach& reach, const std::function<void()>& work);
// Whether this kernel confines such runs.
bool confinement_available();

// A folder a program is told of by its name (in its environment, say), and
// the descriptor of the folder the name has to lead to.
struct NamedFolder {
    Path at;
    int fd = -1;
};
// A program to start: its file, arguments and environment, the folder it
// starts in (a descriptor; the program goes there by its name), descriptors
// to copy to its standard streams (from, to; to below 3), whether it leads a
// session (and so a process group) of its own, with no controlling terminal,
// and the folders it is told of by name: each
// name checked, by device and inode, to lead to its folder where the program
// runs, or it does not start (ESTALE). The program gets no other descriptor.
struct Program {
    Path file;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    int cwd = -1;
    std::vector<std::pair<int, int>> fds;
    bool own_session = false;
    std::vector<NamedFolder> named;
};
struct Spawned {
    pid_t pid = -1;
    Confinement confinement = Confinement::Unavailable;
};
// Starts program confined to reach. With all_but, it (and all it starts)
// sees the machine as it is but those folders: in a mount namespace of its
// own (a user namespace of its own too unless this process may mount) where
// every mount of each is covered by an empty read-only folder (one that is
// missing is made first, 0700), and a folder handed over that lies in one is
// shown again at its place (Covered); the folder it starts in is reached by
// its name there; it holds no capability that reaches under a mount; where
// Landlock is there, in a domain that keeps it from this process's /proc
// entries, otherwise with a /proc of its own processes alone. Where no
// namespace can be made, confined runs the spawn (Applied, or Unavailable,
// which is told once (logged, and to the notices' sink) when all_but was
// asked for); with Applied, what the rules cannot give that a namespace
// would is told once too, and each reason namespaces were refused logged.
// Without reach, it starts as it is. A failure to start the program itself
// (no such file, say) has started set; any other is one of confining it.
struct SpawnError {
    int code = 0;
    std::string text;
    bool started = false;
};
std::expected<Spawned, SpawnError> spawn_confined(const Reach* reach, const Program& program);
// Where the user is told, once each, that git's hooks and helpers run
// unconfined, or confined by rules that keep them from making entries in the
// home (the window, at start); without a sink it is logged only.
void set_unconfined_notice(std::function<void(const std::string& text)> sink);
// The application's own folders (data, configuration, cache), which the
// set-up hands in; empty until then.
void set_app_folders(std::vector<Path> folders);
std::vector<Path> app_folders();

// NewFile for bytes already in memory; failures read "could not write <path>: <error>".
Checked<void> write_new_file(const Path& path, const std::vector<Path>& roots, std::string_view bytes);

// The copy "{cert_id}_{file_type}.{ext}" of a client certificate file.
Checked<Path> cert_destination(const Path& certs_dir, const Path& source, std::string_view cert_id,
                               std::string_view file_type);

// The canonical spooled file to delete, or none when it is already gone.
Checked<std::optional<Path>> temp_file_to_delete(const Path& path, const Path& temp_dir);

// The staging file of an upload in the temporary folder.
Checked<Path> staging_path(const Path& temp_dir, std::string_view transfer_id, const std::vector<Path>& roots);

// The canonical workspace folder, or the workspace_scope_refused: reason.
Checked<Path> check_workspace_root(const Path& root, const std::optional<Path>& home, const std::vector<Path>& roots);

// check_workspace_root against the user's home (user_home) and the
// application's own folders (app_folders), but a hidden folder of the user's
// own (~/.dotfiles, ~/.config/nvim) is allowed: for a folder an agent works
// in (a code root, the repository it lies in), so that neither the home nor
// the account folder is reached through one.
Checked<Path> check_code_folder(const Path& folder);

// True for a folder whose first component below home is hidden, AppData or Library.
bool is_private_home_folder(const Path& path, const Path& home);

// The repository folder of one of the application's mirror repositories.
Checked<Path> check_git_repo_path(const Path& path, const Path& local_data_dir);

// True for an executable file extension or a regular file with an execute bit.
bool is_executable_file(const Path& path);

}  // namespace quorvy::fs_guard
