// The program's multi-step writes, one per table entry, run in a process of
// their own so that the test can kill it with SIGKILL at each of their steps.
//   multi_step_child entries
//   multi_step_child <entry> <dir> <other-fs dir> setup|list|kill:<n>|restart|check
// setup prepares the files; list runs the write and prints every step it
// passes; kill:<n> runs it and, at the n-th step, prints the step's name and
// waits to be killed; restart does what the next start does; check prints
// what was lost, nothing when nothing was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <fstream>
#include <set>
#include <functional>
#include <tuple>
#include <future>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_attachments/agent_attachments.hpp"
#include "agent_code/files/edit.hpp"
#include "agent_code/orchestrate/child_worktree.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "agent_skills/agent_skills.hpp"
#include "common/atomic_write.hpp"
#include "common/step_hook.hpp"
#include "agent_code/worktree/git.hpp"
#include "device_migration/device_migration.hpp"
#include "external_editors/external_editors.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/external.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"
#include "framework/headless/headless_backend.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "mcp/host/bridge_install.hpp"
#include "mcp/server/transport.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_known_hosts/store.hpp"
#include "ssh_term/exec_cache.hpp"
#include "support/acl_blob.hpp"
#include "support/command_output.hpp"
#include "sync/db/commands.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/open.hpp"
#include "sync/db/startup.hpp"
#include "sync/engine/engine.hpp"
#include "sync/sync.hpp"
#include "team_drive/host/host.hpp"
#include "team_drive/host/place.hpp"
#include "team_drive/host/sidebar.hpp"
#include "terminal/config.hpp"
#include "vault/rekey.hpp"
#include "vault/rows.hpp"
#include "vault/snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvy;
using Json = common::json::Json;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- file-system calls as steps ---------------------------------------------
// A row that asks for it sees every removal and rename below its folders as a
// step of its own ("fs.unlinkat", ...), taken before the call, so a kill lands
// between any two of them; a row that asks for every call sees each call that
// writes there too (an open for writing, a write, a flush, a link, a new
// folder, a change of mode or owner). Every flush is noted by device and inode
// for the rows that check what is on disk before a swap. A row run without
// O_TMPFILE gets the answer of a file system that lacks it.

std::atomic<bool> fs_steps{false};
std::atomic<bool> fs_every_call{false};
std::atomic<bool> no_tmpfile{false};
std::mutex fs_mutex;
std::vector<std::string> fs_watched;
std::set<std::pair<dev_t, ino_t>> fs_flushed;

std::string path_at(int dir_fd, const char* name) {
    if (name && name[0] == '/') return name;
    char buf[4096];
    std::string base;
    if (dir_fd == AT_FDCWD) {
        if (::getcwd(buf, sizeof buf)) base = buf;
    } else {
        const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
        if (const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf); n > 0) base.assign(buf, static_cast<std::size_t>(n));
    }
    return name ? base + "/" + name : base;
}

bool fs_step(const char* call, int dir_fd, const char* name) {
    if (!fs_steps.load()) return false;
    const std::string path = path_at(dir_fd, name);
    bool watched = false;
    {
        std::lock_guard lock(fs_mutex);
        for (const auto& w : fs_watched) watched = watched || path.starts_with(w);
    }
    if (watched) common::step(std::string("fs.") + call);
    return watched;
}

// A call that writes, a step only for the rows that ask for every call.
bool fs_write_step(const char* call, int dir_fd, const char* name) {
    return fs_every_call.load() && fs_step(call, dir_fd, name);
}

bool opens_to_write(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE; }

int open_call(const char* call, int dir_fd, const char* path, int flags, mode_t mode) {
    if ((flags & __O_TMPFILE) == __O_TMPFILE && no_tmpfile.load()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (opens_to_write(flags)) fs_write_step(call, dir_fd, path);
    return static_cast<int>(::syscall(SYS_openat, dir_fd, path, flags, mode));
}

void note_flush(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(fs_mutex);
    fs_flushed.insert({st.st_dev, st.st_ino});
}

bool flushed(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    std::lock_guard lock(fs_mutex);
    return fs_flushed.contains({st.st_dev, st.st_ino});
}

// ---- a kill inside a write ---------------------------------------------------
// A write killed by a fatal signal stops between two pages of the file: the
// kernel copies page by page and looks for the signal between them. A row
// killed inside a call that writes ("cut:<n>") writes the call's bytes up to
// the last page of the file before their middle, then kills itself; "cuts"
// lists the steps whose call can be cut so (a regular file, a page between).

constexpr off_t kFilePage = 4096;
enum class Cuts { None, List, Cut };
std::atomic<Cuts> cuts{Cuts::None};
std::atomic<int> steps_seen{0};
int cut_at = -1;
thread_local std::string cut_step;  // the step the next call is cut at

// Where a call writing n bytes from `from` is cut, or from when it cannot be.
off_t cut_point(int fd, off_t from, std::size_t n) {
    struct stat st {};
    if (from < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return from;
    const off_t cut = (from + static_cast<off_t>(n / 2)) / kFilePage * kFilePage;
    return cut > from ? cut : from;
}

// Before a call that writes n bytes at `at` (-1: at the file's offset).
void maybe_cut(int fd, const void* bytes, std::size_t n, off_t at) {
    const Cuts mode = cuts.load();
    if (mode == Cuts::None) return;
    const off_t from = at >= 0 ? at : ::lseek(fd, 0, SEEK_CUR);
    const off_t cut = cut_point(fd, from, n);
    if (mode == Cuts::List) {
        if (cut > from) std::cout << "cut " << steps_seen.load() - 1 << std::endl;
        return;
    }
    if (cut_step.empty()) return;
    if (cut > from) (void)::syscall(SYS_pwrite64, fd, bytes, static_cast<std::size_t>(cut - from), from);
    std::cout << cut_step << std::endl;
    ::raise(SIGKILL);
    for (;;) ::pause();
}

}  // namespace

extern "C" {
int unlink(const char* path) {
    fs_step("unlink", AT_FDCWD, path);
    return static_cast<int>(::syscall(SYS_unlink, path));
}
int unlinkat(int dir_fd, const char* path, int flags) {
    fs_step("unlinkat", dir_fd, path);
    return static_cast<int>(::syscall(SYS_unlinkat, dir_fd, path, flags));
}
int rmdir(const char* path) {
    fs_step("rmdir", AT_FDCWD, path);
    return static_cast<int>(::syscall(SYS_rmdir, path));
}
int rename(const char* from, const char* to) {
    fs_step("rename", AT_FDCWD, from);
    return static_cast<int>(::syscall(SYS_rename, from, to));
}
int renameat(int from_fd, const char* from, int to_fd, const char* to) {
    fs_step("renameat", from_fd, from);
    return static_cast<int>(::syscall(SYS_renameat, from_fd, from, to_fd, to));
}
int renameat2(int from_fd, const char* from, int to_fd, const char* to, unsigned flags) {
    fs_step("renameat2", from_fd, from);
    return static_cast<int>(::syscall(SYS_renameat2, from_fd, from, to_fd, to, flags));
}
int fsync(int fd) {
    fs_write_step("fsync", fd, nullptr);
    note_flush(fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
int fdatasync(int fd) {
    fs_write_step("fdatasync", fd, nullptr);
    note_flush(fd);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_call("open", AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_call("open", AT_FDCWD, path, flags, mode);
}
int openat(int dir_fd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_call("openat", dir_fd, path, flags, mode);
}
int openat64(int dir_fd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_call("openat", dir_fd, path, flags, mode);
}
int creat(const char* path, mode_t mode) { return open_call("creat", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
ssize_t write(int fd, const void* bytes, size_t n) {
    if (fs_write_step("write", fd, nullptr))
        maybe_cut(fd, bytes, n, -1);
    return ::syscall(SYS_write, fd, bytes, n);
}
ssize_t pwrite(int fd, const void* bytes, size_t n, off_t at) {
    if (fs_write_step("pwrite", fd, nullptr))
        maybe_cut(fd, bytes, n, at);
    return ::syscall(SYS_pwrite64, fd, bytes, n, at);
}
ssize_t pwrite64(int fd, const void* bytes, size_t n, off_t at) {
    if (fs_write_step("pwrite", fd, nullptr))
        maybe_cut(fd, bytes, n, at);
    return ::syscall(SYS_pwrite64, fd, bytes, n, at);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
    fs_write_step("writev", fd, nullptr);
    return ::syscall(SYS_writev, fd, parts, count);
}
int ftruncate(int fd, off_t length) {
    fs_write_step("ftruncate", fd, nullptr);
    return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}
int link(const char* from, const char* to) {
    fs_write_step("link", AT_FDCWD, to);
    return static_cast<int>(::syscall(SYS_link, from, to));
}
int linkat(int from_fd, const char* from, int to_fd, const char* to, int flags) {
    fs_write_step("linkat", to_fd, to);
    return static_cast<int>(::syscall(SYS_linkat, from_fd, from, to_fd, to, flags));
}
int symlink(const char* target, const char* at) {
    fs_write_step("symlink", AT_FDCWD, at);
    return static_cast<int>(::syscall(SYS_symlink, target, at));
}
int symlinkat(const char* target, int dir_fd, const char* at) {
    fs_write_step("symlinkat", dir_fd, at);
    return static_cast<int>(::syscall(SYS_symlinkat, target, dir_fd, at));
}
int mkdir(const char* path, mode_t mode) {
    fs_write_step("mkdir", AT_FDCWD, path);
    return static_cast<int>(::syscall(SYS_mkdir, path, mode));
}
int mkdirat(int dir_fd, const char* path, mode_t mode) {
    fs_write_step("mkdirat", dir_fd, path);
    return static_cast<int>(::syscall(SYS_mkdirat, dir_fd, path, mode));
}
int chmod(const char* path, mode_t mode) {
    fs_write_step("chmod", AT_FDCWD, path);
    return static_cast<int>(::syscall(SYS_chmod, path, mode));
}
int fchmod(int fd, mode_t mode) {
    fs_write_step("fchmod", fd, nullptr);
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}
int fchown(int fd, uid_t owner, gid_t group) {
    fs_write_step("fchown", fd, nullptr);
    return static_cast<int>(::syscall(SYS_fchown, fd, owner, group));
}
}

namespace {

// The hook of this run, set once the write starts (not while the shell starts).
common::StepHook armed;
// The folders whose removals and renames are steps, for rows that ask for it.
std::vector<fs::path> watch_folders;
// The row asks for every call that writes there.
bool every_call_row = false;
void arm() {
    {
        std::lock_guard lock(fs_mutex);
        for (const auto& f : watch_folders) fs_watched.push_back(fs::weakly_canonical(f).string());
    }
    fs_steps.store(!watch_folders.empty());
    fs_every_call.store(every_call_row);
    common::set_step_hook(armed);
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << why << "\n";
    std::exit(3);
}

// The shell on the headless backend with HOME and the XDG folders in dir.
class App {
public:
    explicit App(const fs::path& home, framework::headless::HeadlessBackend::EventSink events = {}) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        auto backend = std::make_unique<framework::headless::HeadlessBackend>(std::move(events));
        backend_ = backend.get();
        auto built = lib::make_builder({}).build(lib::generate_context(lib::embedded_assets()), std::move(backend));
        if (!built) fail(built.error());
        app_ = std::move(*built);
        loop_ = std::thread([this] { app_->run(lib::handle_run_event); });
        backend_->wait_ready();
        // What the start runs on threads of its own (the drive's first apply) is done.
        if (auto* drive = team_drive::host::find(*app_)) drive->settle();
        if (auto* repairs = app_->try_state<fs_guard::KeptRepairs>()) repairs->settle();
    }
    ~App() {
        app_->exit(0);
        loop_.join();
    }
    framework::App& app() { return *app_; }
    framework::headless::Answer invoke(const std::string& cmd, Json args) {
        return backend_->invoke(*app_, cmd, std::move(args)).get();
    }

private:
    framework::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
    std::thread loop_;
};

// ---- the team drive's folder move ---------------------------------------------

const std::vector<std::pair<std::string, std::string>> kDriveFiles = {
    {"a.txt", "alpha"}, {"b/c.txt", "charlie"}, {"b/d/e.txt", "echo"}, {"f.txt", "foxtrot"}, {"g/h.txt", "hotel"}};

// The drive's root before the move: on another file system (a copy and a
// delete) or under the home folder (a rename).
fs::path drive_from(const fs::path& dir, const fs::path& other, bool across) {
    return across ? other / "Team One" : dir / "home" / "Quorvy Drive" / "Teams" / "Team One";
}

void drive_setup(const fs::path& dir, const fs::path& other, bool across) {
    const fs::path from = drive_from(dir, other, across);
    for (const auto& [name, text] : kDriveFiles) write_file(from / name, text);
    App app(dir / "home");
    auto path = team_drive::host::settings_path(app.app());
    if (!path) fail(path.error());
    team_drive::settings::DriveSettings s;
    s.teams["t1"] = team_drive::settings::TeamDrive{"Team One", true, from, false, {}};
    if (auto saved = team_drive::settings::save_to(*path, s); !saved) fail(saved.error());
    write_file(dir / "settings-path", path->string());
}

// The new place, or the same place spelled through "..".
void drive_run(const fs::path& dir, bool dotdot = false) {
    App app(dir / "home");
    arm();
    const fs::path location = dotdot ? dir / "home" / ".." / "home" / "Elsewhere" : dir / "home" / "Elsewhere";
    auto a = app.invoke("team_drive_move", {{"teamId", "t1"}, {"location", location.string()}});
    if (!a.ok) fail("team_drive_move: " + a.value.dump());
}

// The folder the settings name holds every file; no move record is left.
std::string drive_check(const fs::path& dir) {
    const fs::path path = read_file(dir / "settings-path");
    const auto team = team_drive::settings::load_from(path).team("t1");
    if (!team.root) return "the settings name no root";
    std::string lost;
    for (const auto& [name, text] : kDriveFiles)
        if (read_file(*team.root / name) != text) lost += " " + name;
    if (!lost.empty()) return "the root the settings name, " + team.root->string() + ", lacks" + lost;
    if (fs::exists(path.parent_path() / "moves" / "t1.json")) return "the move record is left";
    return {};
}

// ---- a skill replaced by its new version --------------------------------------

void skill_version(const fs::path& folder, const std::string& v) {
    write_file(folder / "SKILL.md", "---\nname: demo\ndescription: version " + v + "\n---\nBody " + v + "\n");
    write_file(folder / "scripts/run.sh", "echo " + v + "\n");
}

void skill_setup(const fs::path& dir) {
    skill_version(dir / "skills" / "demo", "1");
    skill_version(dir / "source", "2");
}

void skill_run(const fs::path& dir) {
    arm();
    if (auto placed = agent_skills::install::place(dir / "source", dir / "skills" / "demo", "{}"); !placed)
        fail(placed.error());
}

// The listing the next start shows.
void skill_restart(const fs::path& dir) { (void)agent_skills::list_in(dir / "skills"); }

// The skill stands under its name, wholly the old version or wholly the new.
std::string skill_check(const fs::path& dir) {
    const fs::path skill = dir / "skills" / "demo";
    for (const std::string v : {"1", "2"})
        if (read_file(skill / "SKILL.md").ends_with("Body " + v + "\n") && read_file(skill / "scripts/run.sh") == "echo " + v + "\n")
            return {};
    return "no whole skill under the name demo";
}

// A skill's SKILL.md saved over its old text.
std::string skill_text(const std::string& v) {
    return "---\nname: demo\ndescription: version " + v + "\n---\n" + std::string(4096, 'a' + (v[0] - '0')) + "\n";
}

void skill_save_setup(const fs::path& dir) {
    if (auto saved = agent_skills::save_in(dir / "skills", skill_text("1"), std::nullopt); !saved) fail(saved.error());
}

void skill_save_run(const fs::path& dir) {
    arm();
    if (auto saved = agent_skills::save_in(dir / "skills", skill_text("2"), std::nullopt); !saved) fail(saved.error());
}

// The next start lists the skill, and its SKILL.md is wholly the old text or the new.
std::string skill_save_check(const fs::path& dir) {
    bool listed = false;
    for (const auto& skill : agent_skills::list_in(dir / "skills")) listed = listed || skill.name == "demo";
    if (!listed) return "the skill is gone from the list";
    const std::string now = read_file(dir / "skills" / "demo" / "SKILL.md");
    if (now != skill_text("1") && now != skill_text("2")) return "SKILL.md is neither the old text nor the new";
    return {};
}

// Every file and folder of the copy that is about to take the skill's name.
std::vector<fs::path> skill_copy_of(const fs::path& dir) {
    std::vector<fs::path> out;
    const fs::path copy = dir / "skills" / ("demo" + std::string(agent_skills::install::kInstallingSuffix) + std::to_string(::getpid()));
    if (!fs::exists(copy)) return {copy};
    out.push_back(copy);
    for (const auto& e : fs::recursive_directory_iterator(copy)) out.push_back(e.path());
    return out;
}

// ---- a skill removed ------------------------------------------------------------

const std::string kRemovedMeta = R"({"source":"github","repo":"someone/skills","installedAt":1})";

void skill_remove_setup(const fs::path& dir) {
    skill_version(dir / "skills" / "demo", "1");
    write_file(dir / "skills" / "demo" / "scripts" / "lib" / "util.sh", "util\n");
    write_file(dir / "skills" / "demo" / std::string(agent_skills::kMetaFile), kRemovedMeta);
}

void skill_remove_run(const fs::path& dir) {
    arm();
    if (auto removed = agent_skills::remove_in(dir / "skills", "demo"); !removed) fail("remove: " + removed.error());
}

// After the next listing the skill is whole (listed, every file there) or
// gone with nothing of it left; a skill saved then under its name has only
// its own files.
std::string skill_remove_check(const fs::path& dir) {
    const fs::path skills = dir / "skills", skill = skills / "demo";
    bool listed = false;
    for (const auto& s : agent_skills::list_in(skills)) listed = listed || s.name == "demo";
    std::string left;
    for (const auto& e : fs::directory_iterator(skills))
        if (e.path().filename() != "demo") left += " " + e.path().filename().string();
    if (!left.empty()) return "left in the skills folder:" + left;
    if (listed) {
        if (read_file(skill / "scripts/run.sh") != "echo 1\n" || read_file(skill / "scripts/lib/util.sh") != "util\n" ||
            read_file(skill / std::string(agent_skills::kMetaFile)) != kRemovedMeta || !read_file(skill / "SKILL.md").ends_with("Body 1\n"))
            return "the skill is listed with a file missing";
        return {};
    }
    if (fs::exists(fs::symlink_status(skill))) return "the unlisted skill left its folder";
    if (auto saved = agent_skills::save_in(skills, skill_text("2"), std::nullopt); !saved) return "save after: " + saved.error();
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(skill)) files.push_back(e.path().lexically_relative(skill).string());
    std::sort(files.begin(), files.end());
    if (files != std::vector<std::string>{std::string(agent_skills::kMetaFile), "SKILL.md"})
        return "the skill saved after holds another's files";
    const auto meta = agent_skills::read_meta(skill);
    if (!meta || meta->source != "mine") return "the skill saved after took the removed one's record";
    return {};
}

// ---- a folder removed whole (an extension's data, a chat's attachments) --------

fs::path removed_folder(const fs::path& dir) { return dir / "extensions" / "demo"; }

void remove_whole_setup(const fs::path& dir) {
    write_file(removed_folder(dir) / "storage.json", "{}");
    write_file(removed_folder(dir) / "boards" / "b1.json", "board\n");
    write_file(removed_folder(dir) / "boards" / "old" / "b0.json", "old\n");
    write_file(dir / "extensions" / "other" / "storage.json", "other");
}

void remove_whole_run(const fs::path& dir) {
    arm();
    if (auto gone = fs_guard::remove_whole(removed_folder(dir)); !gone) fail("remove: " + gone.error().text);
}

void remove_whole_restart(const fs::path& dir) { (void)fs_guard::sweep_removals(dir / "extensions"); }

// After the sweep the folder is whole under its name or gone, nothing of it
// left anywhere, and its neighbour untouched.
std::string remove_whole_check(const fs::path& dir) {
    if (read_file(dir / "extensions" / "other" / "storage.json") != "other") return "the neighbour changed";
    std::string left;
    for (const auto& e : fs::directory_iterator(dir / "extensions"))
        if (e.path().filename() != "demo" && e.path().filename() != "other") left += " " + e.path().filename().string();
    if (!left.empty()) return "left in the folder:" + left;
    const fs::path f = removed_folder(dir);
    if (!fs::exists(fs::symlink_status(f))) return {};
    if (read_file(f / "storage.json") != "{}" || read_file(f / "boards" / "b1.json") != "board\n" ||
        read_file(f / "boards" / "old" / "b0.json") != "old\n")
        return "the folder is there with a file missing";
    return {};
}

// ---- the account database's encryption rewrite --------------------------------

constexpr const char* kPassphrase = "kill-step-passphrase";

fs::path local_db(const fs::path& dir) { return sync::path_for_target(dir / "root", sync::DbTarget::local()); }

// The rewrite's own points, as steps.
void rewrite_steps() {
    sync::crypto::set_rewrite_hook([](sync::crypto::RewritePoint at, const fs::path&) {
        static const char* const names[] = {"encryption-rewrite.after-sidecar", "encryption-rewrite.after-export",
                                            "encryption-rewrite.after-verify", "encryption-rewrite.after-swap"};
        common::step(names[static_cast<int>(at)]);
    });
}

void encryption_setup(const fs::path& dir, bool encrypted) {
    fs::create_directories(local_db(dir).parent_path());
    {
        auto conn = sync::open_sync_db(local_db(dir));
        if (!conn) fail(conn.error());
        if (auto r = conn->exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('ws-1', 'One', 1), "
                                "('ws-2', 'Two', 2);");
            !r)
            fail(r.error());
    }
    if (encrypted)
        if (auto r = sync::crypto::enable_at(local_db(dir), kPassphrase, {1024, 1, 1}); !r) fail(r.error());
}

void encryption_run(const fs::path& dir, bool enable) {
    rewrite_steps();
    auto started = sync::start_at(dir / "root", {});
    sync::SyncDb db(std::move(started.held));
    arm();
    if (enable) {
        if (auto r = sync::sync_encryption_enable(db, kPassphrase); !r) fail(r.error());
    } else if (auto r = sync::sync_encryption_disable(db, kPassphrase); !r) {
        fail(r.error());
    }
}

// Both rows, opened the way the next start opens the database.
std::string encryption_check(const fs::path& dir) {
    auto started = sync::start_at(dir / "root", {});
    sync::SyncDb db(std::move(started.held));
    auto status = sync::sync_encryption_status(db);
    if (status && (*status)["locked"].get<bool>())
        if (auto unlocked = sync::sync_unlock(db, kPassphrase); !unlocked) return "unlock: " + unlocked.error();
    auto n = db.with_conn([](sync::Connection& c) { return c.query_int("SELECT COUNT(*) FROM workspaces"); });
    if (!n) return "the database does not open: " + n.error();
    if (*n != 2) return "rows lost: " + std::to_string(*n) + " of 2";
    if (fs::exists(sync::crypto::rewrite_file_for(local_db(dir)))) return "the rewrite's copy is left";
    return {};
}

// ---- the vault snapshot files of a re-key -------------------------------------

std::string snapshot_of(const fs::path& file) {
    auto doc = common::parse_json(read_file(file));
    if (!doc) return file.filename().string() + " does not parse";
    if (auto s = vault::snapshot_from_json(*doc); !s) return file.filename().string() + ": " + s.error();
    return {};
}

fs::path vault_db(const fs::path& dir) { return dir / "users" / "_local" / "quorvy.db"; }

void vault_setup(const fs::path& dir) {
    fs::create_directories(vault_db(dir).parent_path());
    auto conn = sync::open_sync_db(vault_db(dir));
    if (!conn) fail(conn.error());
    if (auto meta = vault::ensure_vault_meta_row(*conn, "vault:local"); !meta) fail(meta.error());
    vault::refresh_snapshot_for_conn(*conn, "vault:local");
    vault::refresh_snapshot_for_conn(*conn, "vault:local");
}

// What a re-key commit does to the files once its transaction is in.
void vault_run(const fs::path& dir) {
    auto conn = sync::open_sync_db(vault_db(dir));
    if (!conn) fail(conn.error());
    if (auto r = conn->exec("UPDATE vault_meta SET rev = 9"); !r) fail(r.error());
    arm();
    vault_rekey::rewrite_snapshots(*conn, "vault:local");
}

// Every snapshot file there is whole.
std::string vault_check(const fs::path& dir) {
    const fs::path folder = vault_db(dir).parent_path();
    for (const std::string name : {"vault.snapshot.json", "vault.snapshot.json.bak", "vault.snapshot.pre-rekey.json"}) {
        if (!fs::exists(folder / name)) {
            if (name == "vault.snapshot.pre-rekey.json") continue;
            return name + " is gone";
        }
        if (auto why = snapshot_of(folder / name); !why.empty()) return why;
    }
    return {};
}

// ---- settings and known-hosts saves --------------------------------------------

void drive_settings_setup(const fs::path& dir) { write_file(dir / "settings.json", "{not json"); }

// A save over a damaged file: the damaged one is kept aside, then the new one written.
void drive_settings_run(const fs::path& dir) {
    team_drive::settings::DriveSettings s;
    s.user_label = "new";
    arm();
    if (auto saved = team_drive::settings::save_to(dir / "settings.json", s); !saved) fail(saved.error());
}

std::string drive_settings_check(const fs::path& dir) {
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("settings.json.bad-") && read_file(e.path()) == "{not json")
            kept = true;
    const std::string now = fs::exists(dir / "settings.json") ? read_file(dir / "settings.json") : "";
    if (now == "{not json" || team_drive::settings::load_from(dir / "settings.json").user_label == "new") return {};
    if (!kept) return "the damaged settings file is lost";
    if (!now.empty()) return "a settings file that is neither old nor new: " + now;
    return {};
}

ssh_known_hosts::KnownHost host_entry(const std::string& name) {
    return ssh_known_hosts::KnownHost{name, 22, "ssh-ed25519", "SHA256:" + name, 1};
}

void known_hosts_setup(const fs::path& dir) {
    if (auto r = ssh_known_hosts::store::upsert(dir / "known_hosts.json", host_entry("one")); !r) fail("upsert");
}

void known_hosts_run(const fs::path& dir) {
    arm();
    if (auto r = ssh_known_hosts::store::upsert(dir / "known_hosts.json", host_entry("two")); !r) fail("upsert");
}

std::string known_hosts_check(const fs::path& dir) {
    const auto loaded = ssh_known_hosts::store::load(dir / "known_hosts.json");
    const auto* hosts = std::get_if<ssh_known_hosts::store::Hosts>(&loaded);
    if (!hosts || hosts->hosts.empty() || hosts->hosts[0] != host_entry("one"))
        return "the saved host is lost: " + ssh_known_hosts::store::describe(loaded);
    return {};
}

void device_json_run(const fs::path& dir) {
    arm();
    if (auto r = sync::write_device_json(dir, std::string("u2")); !r) fail(r.error());
}

std::string device_json_check(const fs::path& dir) {
    const auto user = sync::read_device_json(dir);
    if (user != std::optional<std::string>("u1") && user != std::optional<std::string>("u2"))
        return "device.json names neither account";
    return {};
}

// ---- the signed-out hand-off's copy across file systems ------------------------

void handoff_setup(const fs::path&, const fs::path& other) {
    write_file(other / "db", std::string(4096, 'x'));
    write_file(other / "db-wal", "wal");
}

void handoff_run(const fs::path& dir, const fs::path& other) {
    fs::create_directories(dir / "copy");
    arm();
    if (auto r = device_migration::rename_or_copy(other / "db", dir / "copy" / "db"); !r) fail(r.error());
}

void handoff_restart(const fs::path& dir) { sync::discard_partial_copy(dir / "copy" / "db"); }

// One whole database with its log: the source or the copy.
std::string handoff_check(const fs::path& dir, const fs::path& other) {
    for (const fs::path& db : {other / "db", dir / "copy" / "db"})
        if (fs::exists(db) && read_file(db) == std::string(4096, 'x') && read_file(db.string() + "-wal") == "wal")
            return {};
    return "neither the source nor the copy is whole";
}

// ---- a chat worktree made and registered, or removed ---------------------------

constexpr const char* kChat = "chat-1234";

void git_in(const fs::path& repo, const std::string& args) {
    const std::string cmd = "git -C '" + repo.string() + "' " + args + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) fail("git " + args);
}

std::string git_out(const fs::path& repo, const std::string& args) {
    return quorvy::testing::command_output("git -C '" + repo.string() + "' " + args + " 2>/dev/null");
}

fs::path wt_repo(const fs::path& dir) { return dir / "home" / "proj"; }

agent_code::worktree::Worktree wt_create(App& app, const fs::path& dir) {
    auto made = agent_code::worktree_cmds::create_for(app.app(), wt_repo(dir), kChat, "t");
    if (!made) fail("create_for: " + made.error());
    return *made;
}

void wt_setup(const fs::path& dir, bool made) {
    const fs::path repo = wt_repo(dir);
    setenv("HOME", (dir / "home").c_str(), 1);
    write_file(dir / "home" / ".gitconfig", "[user]\n\tname = Fixture\n\temail = fixture@example.test\n"
                                            "[safe]\n\tdirectory = *\n[init]\n\tdefaultBranch = main\n");
    write_file(repo / "a.txt", "a\n");
    fs::create_directories(repo / "node_modules");
    git_in(repo, "init -q");
    git_in(repo, "add a.txt");
    git_in(repo, "commit -q -m first");
    if (made) {
        App app(dir / "home");
        (void)wt_create(app, dir);
    }
}

void wt_remove(const fs::path& dir) {
    App app(dir / "home");
    arm();
    auto a = app.invoke("agent_worktree_remove", {{"chatId", kChat}, {"deleteBranch", true}});
    if (!a.ok) fail("agent_worktree_remove: " + a.value.dump());
}

// The chat's next worktree: made, or the one it has.
void wt_restart(const fs::path& dir) {
    App app(dir / "home");
    (void)wt_create(app, dir);
}

// The registry's record stands for a whole worktree git knows, or there is
// neither record nor worktree; no plan and no folder of nobody's is left.
std::string wt_check(const fs::path& dir) {
    App app(dir / "home");
    const auto reg = agent_code::worktree_cmds::registry(app.app());
    if (!reg.pending.empty()) return "a planned creation is left";
    const fs::path folder = dir / "home" / ".quorvy" / "worktrees" / "proj-chat-123";
    const std::string listed = git_out(wt_repo(dir), "worktree list --porcelain");
    const bool known = listed.find("worktree " + fs::weakly_canonical(folder).string() + "\n") != std::string::npos;
    if (!reg.removing.empty()) return "a removal under way is left";
    if (const auto* wt = reg.find(kChat)) {
        // The record stands for a worktree that opens as a repository, whole, with its link.
        auto opened = agent_code::worktree::open_at(wt->path);
        if (!opened) return "the recorded worktree does not open as a repository: " + opened.error();
        if (git_out(wt->path, "status --porcelain") != "" || git_out(wt->path, "rev-parse --is-inside-work-tree") != "true\n")
            return "git does not see the recorded worktree as clean";
        if (read_file(fs::path(wt->path) / "a.txt") != "a\n") return "the record names a folder that is not whole: " + wt->path;
        if (!agent_code::worktree_remove::is_link(fs::path(wt->path) / "node_modules"))
            return "the recorded worktree has no node_modules link";
        if (!known) return "git does not know the recorded worktree";
        return {};
    }
    if (fs::exists(folder)) return "a worktree folder the registry does not know";
    if (known) return "git lists a worktree the registry does not know";
    return {};
}

// ---- the bridge program replaced by its new version ------------------------------

class Bytes final : public mcp::bridge_install::Fetcher {
public:
    std::expected<std::string, mcp::bridge_install::FetchError> fetch(const std::string&) override {
        return std::string("new program");
    }
};

void bridge_run(const fs::path& dir) {
    Bytes fetcher;
    arm();
    auto [outcome, trail] = mcp::bridge_install::install_with(
        fetcher, dir, "2.0.0", mcp::transport::hex_of_sha256("new program"), "release.example.test");
    if (!outcome) fail(outcome.error());
}

// The program stands under its name, old or new; nothing set aside is left.
std::string bridge_check(const fs::path& dir) {
    const std::string program = read_file(dir / mcp::bridge_install::PROGRAM);
    if (program != "old program" && program != "new program") return "no whole program under its name";
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(std::string(mcp::bridge_install::PROGRAM) + ".old-"))
            return "a program set aside is left: " + e.path().filename().string();
    return {};
}

// ---- a remote file saved over its old version (OpenSSH's sftp server) -----------

// The test's sshd, started by the parent; the remote folder is a local folder of the sshd's user.
fs::path remote_folder(const fs::path& dir) { return dir / "remote"; }
fs::path remote_file(const fs::path& dir) { return remote_folder(dir) / "notes.txt"; }
const std::string kRemoteOld(64 * 1024, 'o'), kRemoteNew(96 * 1024, 'n');

// An authenticated session as the sshd's password user.
std::unique_ptr<ssh_exec::Session> ssh_connect() {
    const char* port = std::getenv("QUORVY_KILL_SSHD_PORT");
    if (!port) fail("no sshd for the remote rows");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect to sshd");
    auto session = ssh_exec::Session::create(fd);
    if (!session) fail(session.error());
    LIBSSH2_SESSION* s = (*session)->raw();
    libssh2_session_set_blocking(s, 1);
    (*session)->set_timeout_ms(15000);
    if (libssh2_session_handshake(s, (*session)->socket()) != 0) fail("ssh handshake");
    const std::string user = "quorvy-pw", password = "pw-secret";
    if (libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()), password.data(),
                                     static_cast<unsigned>(password.size()), nullptr) != 0)
        fail("ssh password auth");
    return std::move(*session);
}

ftp::SftpConn sftp_connect() {
    ftp::SftpConn conn;
    conn.session = ssh_connect();
    if (!ftp::sftp_start(conn, std::chrono::seconds(15))) fail("sftp init");
    return conn;
}

void remote_setup(const fs::path& dir) {
    const passwd* user = ::getpwnam("quorvy-pw");
    if (!user) fail("no user quorvy-pw");
    ::chmod(dir.c_str(), 0755);
    fs::create_directories(remote_folder(dir));
    write_file(remote_file(dir), kRemoteOld);
    for (const fs::path& p : {remote_folder(dir), remote_file(dir)})
        if (::chown(p.c_str(), user->pw_uid, user->pw_gid) != 0) fail("chown");
}

void remote_run(const fs::path& dir, bool posix_rename) {
    ftp::test_hooks::skip_posix_rename(!posix_rename);
    auto conn = sftp_connect();
    arm();
    auto saved = ftp::sftp_safe_write(conn, remote_file(dir).string(), kRemoteNew);
    if (!saved || !*saved) fail("the save did not replace the file");
}

// What the next save of the file does first.
void remote_restart(const fs::path& dir) {
    auto conn = sftp_connect();
    ftp::sftp_put_back(conn, remote_file(dir).string());
}

// The file is wholly old or new, and nothing set aside is left.
std::string remote_check(const fs::path& dir) {
    if (!fs::exists(remote_file(dir))) return "the remote file is gone";
    const std::string now = read_file(remote_file(dir));
    if (now != kRemoteOld && now != kRemoteNew) return "the remote file is neither old nor new";
    if (fs::exists(remote_file(dir).string() + std::string(ftp::kAsideSuffix))) return "the old file set aside is left";
    return {};
}

// ---- the same save through the commands, finished at the next connect ------------

Json remote_connect_args() {
    return {{"connId", "remote"}, {"protocol", "sftp"}, {"host", "127.0.0.1"},
            {"port", std::stoi(std::getenv("QUORVY_KILL_SSHD_PORT"))}, {"username", "quorvy-pw"},
            {"password", "pw-secret"}};
}

// The sshd's key is known already: no question is put at the connect.
void remote_connect_setup(const fs::path& dir) {
    remote_setup(dir);
    App app(dir / "home");
    auto conn = sftp_connect();
    std::size_t len = 0;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = libssh2_session_hostkey(conn.session->raw(), &len, &type);
    if (!key) fail("no host key");
    const std::span<const unsigned char> blob(reinterpret_cast<const unsigned char*>(key), len);
    auto store = ssh_known_hosts::store_path(app.app());
    if (!store) fail(store.error());
    const ssh_known_hosts::KnownHost host{ssh_known_hosts::normalize_host("127.0.0.1"),
                                          static_cast<std::uint16_t>(std::stoi(std::getenv("QUORVY_KILL_SSHD_PORT"))),
                                          ssh_known_hosts::key_type_of(blob, ssh_known_hosts::libssh2_key_type_name(type)),
                                          ssh_known_hosts::fingerprint(blob), 1};
    if (!ssh_known_hosts::store::upsert(*store, host)) fail("cannot trust the sshd's key");
}

void remote_connect(App& app) {
    if (auto a = app.invoke("ftp_connect", remote_connect_args()); !a.ok) fail("ftp_connect: " + a.value.dump());
}

// The save on a server without posix-rename: the old file steps aside.
void remote_connect_run(const fs::path& dir) {
    ftp::test_hooks::skip_posix_rename(true);
    App app(dir / "home");
    remote_connect(app);
    arm();
    auto a = app.invoke("ftp_write_text", {{"connId", "remote"}, {"path", remote_file(dir).string()}, {"content", kRemoteNew}});
    if (!a.ok) fail("ftp_write_text: " + a.value.dump());
}

// The next start connects to the server, and does nothing else.
void remote_connect_restart(const fs::path& dir) {
    App app(dir / "home");
    remote_connect(app);
    (void)app.invoke("ftp_disconnect", {{"connId", "remote"}});
}

// As remote_check, with neither the partial file nor a record left.
std::string remote_connect_check(const fs::path& dir) {
    if (auto lost = remote_check(dir); !lost.empty()) return lost;
    if (fs::exists(remote_file(dir).string() + ".quorvy-partial")) return "the partial file is left";
    std::error_code ec;
    for (const auto& app_dir : fs::directory_iterator(dir / "home" / ".local" / "share", ec))
        for (const auto& e : fs::directory_iterator(app_dir.path() / "ftp", ec))
            return "a replacement record is left: " + e.path().filename().string();
    return {};
}

// ---- an agent's upload over its own session, finished at the next upload --------

// What an agent's upload does on the session the exec cache holds.
void agent_upload(App& app, const fs::path& file, const std::string& text) {
    auto session = ssh_connect();
    const ssh_term::SshTarget target{"quorvy-pw", "127.0.0.1",
                                     static_cast<std::uint16_t>(std::stoi(std::getenv("QUORVY_KILL_SSHD_PORT")))};
    if (auto put = ssh_term::put_file_on_session(app.app(), session, target, file.string(), text, std::nullopt); !put)
        fail("agent upload: " + put.error());
}

void agent_run(const fs::path& dir, bool posix_rename) {
    ftp::test_hooks::skip_posix_rename(!posix_rename);
    App app(dir / "home");
    arm();
    agent_upload(app, remote_file(dir), kRemoteNew);
}

// The next start's next upload to the same server, of another file.
void agent_restart(const fs::path& dir) {
    App app(dir / "home");
    agent_upload(app, remote_folder(dir) / "other.txt", "other");
}

// ---- an outside editor's save written back, finished at the next connect ---------

fs::path edit_copy(const fs::path& dir) { return dir / "edit-copy" / "notes.txt"; }

void write_back_setup(const fs::path& dir) {
    remote_connect_setup(dir);
    write_file(edit_copy(dir), kRemoteNew);
}

// On a server without posix-rename: the old file steps aside.
void write_back_run(const fs::path& dir) {
    ftp::test_hooks::skip_posix_rename(true);
    App app(dir / "home");
    remote_connect(app);
    arm();
    if (auto sent = ftp::external::upload("remote", edit_copy(dir), remote_file(dir).string(), std::nullopt); !sent)
        fail("write-back: " + sent.error());
}

// ---- the drive's line in the user's GTK bookmarks ---------------------------------

fs::path bookmarks_of(const fs::path& dir) { return dir / "gtk-3.0" / "bookmarks"; }
const std::string kBookmarkFirst = "file:///tmp/first First\n";

// The user's own line, then the drive's at the old folder.
void bookmarks_setup(const fs::path& dir) {
    write_file(bookmarks_of(dir), kBookmarkFirst);
    if (!team_drive::sidebar_gtk::sync(bookmarks_of(dir), dir / "Old Drive")) fail("bookmarks setup");
}

void bookmarks_run(const fs::path& dir) {
    arm();
    if (!team_drive::sidebar_gtk::sync(bookmarks_of(dir), dir / "New Drive")) fail("bookmarks sync");
}

// The start after a move it undid: the file already names the old folder.
void bookmarks_restart(const fs::path& dir) { (void)team_drive::sidebar_gtk::sync(bookmarks_of(dir), dir / "Old Drive"); }

std::string bookmarks_check(const fs::path& dir) {
    const std::string text = read_file(bookmarks_of(dir));
    for (const char* folder : {"Old Drive", "New Drive"})
        if (text == kBookmarkFirst + team_drive::sidebar_gtk::folder_url(dir / folder) + " " + std::string(team_drive::sidebar::kLabel) + "\n")
            return {};
    return "the bookmarks are neither old nor new: " + text;
}

// ---- a user's file saved over its old text ------------------------------------
// The agent's writes, edits and undos in a code root, and a file saved where the
// user chose: killed anywhere, the file holds its whole old text or the whole new
// one with its mode; the next save of it leaves nothing of the one cut short.

fs::path user_folder(const fs::path& dir) { return dir / "proj"; }
fs::path user_file(const fs::path& dir) { return user_folder(dir) / "main.txt"; }
const std::string kUserOld = "begin\n" + std::string(1900 * 1024, 'o') + "\n";
const std::string kUserNew = "begin\n" + std::string(1800 * 1024, 'n') + "\n";
const std::string kUserEdited = "BEGIN\n" + std::string(1900 * 1024, 'o') + "\n";
constexpr auto kUserMode = fs::perms(0640);

void user_setup(const fs::path& dir) {
    write_file(user_file(dir), kUserOld);
    fs::permissions(user_file(dir), kUserMode);
}

void agent_write(const fs::path& dir, const std::string& text) {
    if (auto w = agent_code::edit::write(user_folder(dir), "main.txt", text); !w) fail("agent write: " + w.error());
}

// What a kill left, before the next save: a whole text with its mode, or what is wrong.
std::string user_state(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(user_file(dir), ec)) return "the file is gone";
    const std::string now = read_file(user_file(dir));
    if (now != kUserOld && now != kUserNew && now != kUserEdited)
        return "the file holds " + std::to_string(now.size()) + " bytes, neither the old text nor the new";
    if (fs::status(user_file(dir)).permissions() != kUserMode) return "the file lost its mode";
    return {};
}

// The next save of the file, once what the kill left is noted.
void user_save_again(const fs::path& dir, const std::function<void(const std::string&)>& save) {
    write_file(dir / "after-kill", user_state(dir));
    save(kUserNew);
}

// The file is whole, and nothing of a write is left beside it.
std::string user_check(const fs::path& dir) {
    if (const std::string lost = read_file(dir / "after-kill"); !lost.empty()) return lost;
    if (auto lost = user_state(dir); !lost.empty()) return lost;
    std::string left;
    for (const auto& e : fs::directory_iterator(user_folder(dir)))
        if (e.path().filename() != "main.txt") left += " " + e.path().filename().string();
    return left.empty() ? std::string() : "left beside the file:" + left;
}

void user_new_file(const fs::path& dir, const std::string& text) {
    if (auto w = fs_guard::write_new_file(user_file(dir), {}, text); !w) fail(w.error());
}

// ---- a user's file that a replace cannot keep, written over ---------------------
// A file with a second link is written over in place, its old text kept first;
// the next start puts a cut-short write's old text back. A file with a POSIX
// ACL and an extended attribute is replaced with both.

fs::path kept_folder(const fs::path& dir) { return dir / "kept"; }
fs::path linked_file(const fs::path& dir) { return dir / "elsewhere" / "linked.txt"; }
void keep_copies_in(const fs::path& dir) { fs_guard::set_kept_copies_folder(kept_folder(dir)); }

void linked_setup(const fs::path& dir) {
    user_setup(dir);
    fs::create_directories(linked_file(dir).parent_path());
    fs::create_hard_link(user_file(dir), linked_file(dir));
    fs::create_directories(kept_folder(dir));
}

// What the next start does first, then the next write.
void linked_restart(const fs::path& dir) {
    keep_copies_in(dir);
    fs_guard::repair_kept_copies();
    user_save_again(dir, [&](const std::string& text) { agent_write(dir, text); });
}

std::string linked_check(const fs::path& dir) {
    if (auto lost = user_check(dir); !lost.empty()) return lost;
    if (fs::hard_link_count(user_file(dir)) != 2 || read_file(linked_file(dir)) != read_file(user_file(dir)))
        return "the other link no longer shares the file";
    if (!fs::is_empty(kept_folder(dir))) return "a kept copy is left";
    return {};
}

const std::string kNote = "the user's own";
std::string attrs_of(const fs::path& file) {
    std::string out;
    for (const char* key : {"user.note", "system.posix_acl_access"}) {
        char value[256];
        const ssize_t n = ::lgetxattr(file.c_str(), key, value, sizeof value);
        out += std::string(key) + "=" + (n < 0 ? std::string("none") : std::string(value, static_cast<std::size_t>(n))) + ";";
    }
    return out;
}

void attrs_setup(const fs::path& dir) {
    user_setup(dir);
    const std::string acl = testing::acl_blob({{testing::kAclUserObj, 6}, {testing::kAclUser, 4, 4242},
                                               {testing::kAclGroupObj, 4}, {testing::kAclMask, 4}, {testing::kAclOther, 0}});
    if (::setxattr(user_file(dir).c_str(), "user.note", kNote.data(), kNote.size(), 0) != 0 ||
        ::setxattr(user_file(dir).c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        fail("cannot set the file's attributes");
    write_file(dir / "attrs", attrs_of(user_file(dir)));
}

std::string attrs_check(const fs::path& dir) {
    if (auto lost = user_check(dir); !lost.empty()) return lost;
    if (attrs_of(user_file(dir)) != read_file(dir / "attrs")) return "the file lost its ACL or attribute: " + attrs_of(user_file(dir));
    return {};
}

// ---- a file saved by the front end's file plug-in ------------------------------------

fs::path desktop_file(const fs::path& dir) { return dir / "home" / "Desktop" / "report.txt"; }

void plugin_write(App& app, const fs::path& dir, const std::string& text) {
    auto a = app.invoke("plugin:fs|write_text_file", {{"path", desktop_file(dir).string()}, {"data", text}});
    if (!a.ok) fail("write_text_file: " + a.value.dump());
}

void plugin_setup(const fs::path& dir) {
    write_file(desktop_file(dir), kUserOld);
    fs::permissions(desktop_file(dir), kUserMode);
}

std::string plugin_state(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(desktop_file(dir), ec)) return "the file is gone";
    const std::string now = read_file(desktop_file(dir));
    if (now != kUserOld && now != kUserNew)
        return "the file holds " + std::to_string(now.size()) + " bytes, neither the old text nor the new";
    if (fs::status(desktop_file(dir)).permissions() != kUserMode) return "the file lost its mode";
    return {};
}

// The next start, then the next save of the file once what the kill left is noted.
void plugin_restart(const fs::path& dir) {
    App app(dir / "home");
    write_file(dir / "after-kill", plugin_state(dir));
    plugin_write(app, dir, kUserNew);
}

std::string plugin_check(const fs::path& dir) {
    if (const std::string lost = read_file(dir / "after-kill"); !lost.empty()) return lost;
    if (auto lost = plugin_state(dir); !lost.empty()) return lost;
    std::string left;
    for (const auto& e : fs::directory_iterator(desktop_file(dir).parent_path()))
        if (e.path() != desktop_file(dir)) left += " " + e.path().filename().string();
    return left.empty() ? std::string() : "left beside the file:" + left;
}

// ---- a write over a linked file cut short, then the file changed --------------
// Between the kill and the next start the user saves the file in place (as an
// editor that keeps the inode does), its folder is renamed for a while, or it
// is made immutable for a while. A repair puts the old text back only over
// the torn state the dead writer left: the user's save stays, with the old
// text beside it when the writer had begun; a file out of reach keeps its
// copy until it is back.

const std::string kUserSaved = "saved by the user in place\n";

// The restart notes that it ran: the checks after the whole write see no save.
void note_restart(const fs::path& dir) { write_file(dir / "restarted", "yes"); }
bool restarted(const fs::path& dir) { return fs::exists(dir / "restarted"); }

void save_in_place(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("save in place");
    ::close(fd);
}

void linked_saved_restart(const fs::path& dir) {
    note_restart(dir);
    save_in_place(user_file(dir), kUserSaved);
    keep_copies_in(dir);
    fs_guard::repair_kept_copies();
}

std::string linked_away_check(const fs::path& dir);

// The user's save `saved` is in the file under both names, no kept copy is
// left, and nothing beside the file but the old text, whole.
std::string saved_whole(const fs::path& dir, const std::string& saved) {
    if (read_file(user_file(dir)) != saved) return "the user's save was written over";
    if (read_file(linked_file(dir)) != saved) return "the other link no longer shares the file";
    if (!fs::is_empty(kept_folder(dir))) return "a kept copy is left";
    std::string left;
    for (const auto& e : fs::directory_iterator(user_folder(dir))) {
        const std::string name = e.path().filename().string();
        if (name == "main.txt") continue;
        if (name == "main.txt.kept-text" && read_file(e.path()) == kUserOld) continue;
        left += " " + name;
    }
    return left.empty() ? std::string() : "left beside the file:" + left;
}

// The user's save is whole; the old text, where it was put beside the file, is whole too.
std::string linked_saved_check(const fs::path& dir) {
    if (!restarted(dir)) return linked_away_check(dir);
    return saved_whole(dir, kUserSaved);
}

// Out of reach at one start (renamed, or immutable), back by the next.
void linked_away_restart(const fs::path& dir, bool rename) {
    const fs::path moved = dir / "proj-moved";
    if (rename) {
        fs::rename(user_folder(dir), moved);
    } else if (std::system(("chattr +i '" + user_file(dir).string() + "'").c_str()) != 0) {
        fail("chattr +i");
    }
    keep_copies_in(dir);
    fs_guard::repair_kept_copies();
    if (rename) {
        fs::rename(moved, user_folder(dir));
    } else if (std::system(("chattr -i '" + user_file(dir).string() + "'").c_str()) != 0) {
        fail("chattr -i");
    }
    fs_guard::repair_kept_copies();
}

// As linked_check, without a later write: the repair alone made the file whole.
std::string linked_away_check(const fs::path& dir) {
    if (auto lost = user_state(dir); !lost.empty()) return lost;
    if (fs::hard_link_count(user_file(dir)) != 2 || read_file(linked_file(dir)) != read_file(user_file(dir)))
        return "the other link no longer shares the file";
    if (!fs::is_empty(kept_folder(dir))) return "a kept copy is left";
    return {};
}

// ---- a write over a linked file cut short, then the user's own save of it -------
// The user's save is what the file holds with its last lines deleted (as
// after a write that went whole but was never answered) or a mix of the two
// texts; and the same with the modification time set back to what it was
// (a clock set back, a restore keeping its time). The save stays, whatever
// its bytes and its time; the old text, where the writer had begun, is beside it.
const std::string kUserLonger = "begin\n" + std::string(2000 * 1024, 'n') + "\n";
enum class UserSave { Prefix, Mix };

void longer_write(const fs::path& dir) {
    keep_copies_in(dir);
    arm();
    agent_write(dir, kUserLonger);
}

void user_own_save_restart(const fs::path& dir, UserSave how, bool time_back) {
    note_restart(dir);
    const std::string now = read_file(user_file(dir));
    const std::size_t half = kUserOld.size() / 2;
    const std::string saved = how == UserSave::Prefix ? now.substr(0, now.size() - std::min<std::size_t>(now.size(), 4096))
                                                      : kUserLonger.substr(0, half) + kUserOld.substr(half);
    struct stat before {};
    if (::stat(user_file(dir).c_str(), &before) != 0) fail("stat");
    save_in_place(user_file(dir), saved);
    if (time_back) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        if (::utimensat(AT_FDCWD, user_file(dir).c_str(), times, 0) != 0) fail("utimensat");
    }
    write_file(dir / "saved", saved);
    keep_copies_in(dir);
    fs_guard::repair_kept_copies();
}

// ---- a write over a linked file cut short, then the user's touch or save of what it left --
// A second after the kill (past the dead writer's window) the user touches
// the file, saves the writer's new text over it, or saves it again as it is:
// that is the user's now, kept as it is (the old text beside it where the
// writer had begun), whatever the writer left, the whole new text included.
enum class UserTouch { Touch, SaveNew, SaveAgain };

void user_touch_restart(const fs::path& dir, UserTouch how) {
    note_restart(dir);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string now = read_file(user_file(dir));
    const std::string saved = how == UserTouch::SaveNew ? kUserLonger : now;
    if (how == UserTouch::Touch) {
        if (::utimensat(AT_FDCWD, user_file(dir).c_str(), nullptr, 0) != 0) fail("utimensat");
    } else {
        save_in_place(user_file(dir), saved);
    }
    write_file(dir / "saved", saved);
    keep_copies_in(dir);
    fs_guard::repair_kept_copies();
}

std::string user_own_save_check(const fs::path& dir) {
    if (!restarted(dir)) {
        const std::string now = read_file(user_file(dir));
        if (now != kUserOld && now != kUserLonger) return "the file is neither old nor new";
        return fs::is_empty(kept_folder(dir)) ? std::string() : "a kept copy is left";
    }
    return saved_whole(dir, read_file(dir / "saved"));
}

// ---- a write over a linked file cut short, then an edit through the other name --
// The edit settles the cut-short write before it reads: it edits the old
// text (put back) or the new one (whole), never the torn state.
const std::string kUserNewEdited = "BEGIN\n" + std::string(1800 * 1024, 'n') + "\n";

void other_name_edit_restart(const fs::path& dir) {
    note_restart(dir);
    keep_copies_in(dir);
    if (auto e = agent_code::edit::edit(linked_file(dir).parent_path(), "linked.txt", "begin", "BEGIN", false); !e)
        fail("agent edit: " + e.error());
}

std::string other_name_edit_check(const fs::path& dir) {
    if (!restarted(dir)) return linked_away_check(dir);
    const std::string now = read_file(user_file(dir));
    if (now != kUserEdited && now != kUserNewEdited) return "the edit went over a torn text";
    if (read_file(linked_file(dir)) != now) return "the other link no longer shares the file";
    if (!fs::is_empty(kept_folder(dir))) return "a kept copy is left";
    for (const auto& e : fs::directory_iterator(user_folder(dir)))
        if (e.path().filename() != "main.txt") return "left beside the file: " + e.path().filename().string();
    return {};
}

// ---- an agent's edit undone after a write of the file was cut short -------------
// The edit is made, then the process forks: the twin keeps the edit's history
// while the writer goes on to write the file over in place and is killed. Once
// the writer is gone the twin undoes the edit: the undo settles the cut-short
// write first, so it reads the edited text back (and undoes it) or the whole
// new text (and refuses), never the torn state.
void undo_twin_run(const fs::path& dir) {
    keep_copies_in(dir);
    auto edited = agent_code::edit::edit(user_folder(dir), "main.txt", "begin", "BEGIN", false);
    if (!edited) fail("agent edit: " + edited.error());
    const std::string id = (*edited)["edit_id"].get<std::string>();
    int writer_alive[2];
    if (::pipe2(writer_alive, O_CLOEXEC) != 0) fail("pipe");
    std::cout.flush();
    const pid_t twin = ::fork();
    if (twin < 0) fail("fork");
    if (twin == 0) {
        ::close(writer_alive[1]);
        char c;
        while (::read(writer_alive[0], &c, 1) != 0 && errno == EINTR) {
        }
        auto undone = agent_code::edit::undo(id);
        write_file(dir / "undone.part", undone ? undone->dump() : undone.error());
        ::rename((dir / "undone.part").c_str(), (dir / "undone").c_str());
        ::_exit(0);
    }
    ::close(writer_alive[0]);
    arm();
    agent_write(dir, kUserNew);
}

// What the twin's undo did, once it is done.
std::string undo_twin_answer(const fs::path& dir) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir / "undone")) {
        if (std::chrono::steady_clock::now() > until) return "the undo never ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(dir / "undone");
}

void undo_twin_restart(const fs::path& dir) { (void)undo_twin_answer(dir); }

// The edit undone over the edited text, or refused over the whole new one.
std::string undo_twin_check(const fs::path& dir) {
    const std::string answer = undo_twin_answer(dir), now = read_file(user_file(dir));
    if (now == kUserNew) {
        if (answer.find("\"undone\"") != std::string::npos) return "the undo answered done over the new text";
    } else if (now != kUserOld) {
        return "the undo left " + std::to_string(now.size()) + " bytes, neither the old text nor the new: " + answer;
    }
    if (read_file(linked_file(dir)) != now) return "the other link no longer shares the file";
    if (!fs::is_empty(kept_folder(dir))) return "a kept copy is left";
    for (const auto& e : fs::directory_iterator(user_folder(dir)))
        if (e.path().filename() != "main.txt") return "left beside the file: " + e.path().filename().string();
    return {};
}

// ---- a download over a linked file (OpenSSH's sftp server) ------------------------
// The bytes go over the file itself, in the stepped writer's steps: killed at
// each call, the next start finds the file old or new and whole.
fs::path download_source(const fs::path& dir) { return remote_folder(dir) / "download.txt"; }
fs::path app_kept_folder(const fs::path& dir);

// The end of the first transfer the app reports: its error, "" when it went through.
struct TransferEnd {
    std::shared_ptr<std::promise<std::string>> done = std::make_shared<std::promise<std::string>>();
    framework::headless::HeadlessBackend::EventSink sink() const {
        return [done = done, once = std::make_shared<std::once_flag>()](const std::string& event, const Json& payload) {
            if (event == "ftp:transfer_progress" && payload.value("done", false))
                std::call_once(*once, [&] { done->set_value(payload["error"].is_string() ? payload["error"].get<std::string>() : ""); });
        };
    }
};

// Downloads remote over the user's file on connection conn, killed at the armed
// call, and waits for the transfer's end.
void download_over_user_file(App& app, const TransferEnd& end, const std::string& conn, const fs::path& remote,
                             const fs::path& dir) {
    arm();
    auto a = app.invoke("ftp_download", {{"connId", conn}, {"transferId", "dl"}, {"remotePath", remote.string()},
                                         {"localPath", user_file(dir).string()}, {"localDir", user_folder(dir).string()}});
    if (!a.ok) fail("ftp_download: " + a.value.dump());
    if (const std::string error = end.done->get_future().get(); !error.empty()) fail("ftp_download: " + error);
}

void download_setup(const fs::path& dir) {
    linked_setup(dir);
    remote_connect_setup(dir);
    write_file(download_source(dir), kUserNew);
    const passwd* user = ::getpwnam("quorvy-pw");
    if (!user || ::chown(download_source(dir).c_str(), user->pw_uid, user->pw_gid) != 0) fail("chown");
}

void download_run(const fs::path& dir) {
    TransferEnd end;
    App app(dir / "home", end.sink());
    remote_connect(app);
    download_over_user_file(app, end, "remote", download_source(dir), dir);
}

void download_restart(const fs::path& dir) { App restarted(dir / "home"); }

std::string download_check(const fs::path& dir) {
    if (auto lost = user_state(dir); !lost.empty()) return lost;
    if (fs::hard_link_count(user_file(dir)) != 2 || read_file(linked_file(dir)) != read_file(user_file(dir)))
        return "the other link no longer shares the file";
    std::error_code ec;
    if (!fs::is_empty(app_kept_folder(dir), ec)) return "a kept copy is left";
    return {};
}

// The same download from vsftpd (plain FTP), which the parent started: the
// source lies in the server's folder under the run's own name.
fs::path ftp_source(const fs::path& dir) {
    const char* root = std::getenv("QUORVY_KILL_FTP_ROOT");
    if (!root) fail("no FTP server for the FTP rows");
    return fs::path(root) / (dir.filename().string() + ".txt");
}

void ftp_download_setup(const fs::path& dir) {
    linked_setup(dir);
    write_file(ftp_source(dir), kUserNew);
    const passwd* user = ::getpwnam("quorvy-ftp");
    if (!user || ::chown(ftp_source(dir).c_str(), user->pw_uid, user->pw_gid) != 0) fail("chown");
}

void ftp_download_run(const fs::path& dir) {
    TransferEnd end;
    App app(dir / "home", end.sink());
    const Json args = {{"connId", "ftp"}, {"protocol", "ftp"}, {"host", "127.0.0.1"},
                       {"port", std::stoi(std::getenv("QUORVY_KILL_FTP_PORT"))}, {"username", "quorvy-ftp"},
                       {"password", "ftp-secret"}};
    if (auto a = app.invoke("ftp_connect", args); !a.ok) fail("ftp_connect: " + a.value.dump());
    download_over_user_file(app, end, "ftp", ftp_source(dir), dir);
}

// And from the team storage's stand-in (the parent's): the new text uploaded
// first, its version downloaded over the linked file.
std::string team_storage() {
    const char* base = std::getenv("QUORVY_KILL_TEAM_STORAGE");
    if (!base) fail("no team storage for the team-files rows");
    return base;
}

void team_sign_in(App& app) {
    auto* engine = app.app().try_state<sync::engine::EngineState>();
    if (!engine || !engine->set_auth(sync::engine::AuthCfg{common::SecretBytes("tok-alice"), team_storage(), "client-1", "alice"}))
        fail("team sign-in");
}

void team_download_setup(const fs::path& dir) {
    linked_setup(dir);
    const fs::path source = dir / "upload" / (dir.filename().string() + ".txt");
    write_file(source, kUserNew);
    App app(dir / "home");
    team_sign_in(app);
    auto a = app.invoke("team_files_upload", {{"transferId", "up"}, {"teamId", "team-1"}, {"path", source.string()},
                                              {"name", source.filename().string()}});
    if (!a.ok || !a.value.contains("versionId")) fail("team_files_upload: " + a.value.dump());
    write_file(dir / "version", a.value["versionId"].get<std::string>());
    fs::remove_all(source.parent_path());
}

void team_download_run(const fs::path& dir) {
    App app(dir / "home");
    team_sign_in(app);
    arm();
    auto a = app.invoke("team_files_download", {{"transferId", "dl"}, {"teamId", "team-1"}, {"versionId", read_file(dir / "version")},
                                                {"targetPath", user_file(dir).string()}});
    if (!a.ok) fail("team_files_download: " + a.value.dump());
}

// The folder made again on a fresh tmpfs (the numbers of device and inode
// as like as not the same): the new file is not the one whose write was cut short.
const std::string kRemade = "a file made again on a fresh disk\n";

void mount_tmpfs(const fs::path& at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) fail("mount tmpfs");
}

void remade_setup(const fs::path& dir) {
    mount_tmpfs(user_folder(dir));
    write_file(user_file(dir), kUserOld);
    fs::permissions(user_file(dir), kUserMode);
    fs::create_hard_link(user_file(dir), user_folder(dir) / "twin.txt");
    fs::create_directories(kept_folder(dir));
}

void remade_restart(const fs::path& dir) {
    note_restart(dir);
    if (::umount2(user_folder(dir).c_str(), MNT_DETACH) != 0) fail("umount");
    mount_tmpfs(user_folder(dir));
    write_file(user_file(dir), kRemade);
    fs::create_hard_link(user_file(dir), user_folder(dir) / "twin.txt");
    keep_copies_in(dir);
    fs_guard::repair_kept_copies();
}

// The old text may stay kept: the file it names may yet come back.
std::string remade_check(const fs::path& dir) {
    std::string out;
    if (!restarted(dir)) out = user_state(dir);
    else if (read_file(user_file(dir)) != kRemade) out = "the new file got the old one's text";
    (void)::umount2(user_folder(dir).c_str(), MNT_DETACH);
    return out;
}

// The same through the plug-in's write, the next start's own repair deciding.
fs::path app_kept_folder(const fs::path& dir) { return dir / "home/.local/share/com.quorvy.app/kept-copies"; }
fs::path desktop_twin(const fs::path& dir) { return dir / "home" / "twin.txt"; }

void plugin_linked_setup(const fs::path& dir) {
    plugin_setup(dir);
    fs::create_hard_link(desktop_file(dir), desktop_twin(dir));
}

void plugin_saved_restart(const fs::path& dir) {
    note_restart(dir);
    save_in_place(desktop_file(dir), kUserSaved);
    App restarted(dir / "home");
}

std::string plugin_saved_check(const fs::path& dir) {
    if (!restarted(dir)) return plugin_state(dir);
    if (read_file(desktop_file(dir)) != kUserSaved || read_file(desktop_twin(dir)) != kUserSaved)
        return "the user's save was written over";
    std::error_code ec;
    if (!fs::is_empty(app_kept_folder(dir), ec)) return "a kept copy is left";
    std::string left;
    for (const auto& e : fs::directory_iterator(desktop_file(dir).parent_path())) {
        const std::string name = e.path().filename().string();
        if (e.path() == desktop_file(dir) || (name == "report.txt.kept-text" && read_file(e.path()) == kUserOld)) continue;
        left += " " + name;
    }
    return left.empty() ? std::string() : "left beside the file:" + left;
}

// The plug-in's append after a start that could not reach the file (its
// folder renamed away meanwhile): the append settles the write cut short
// first, so its bytes follow the whole old or new text, never a torn one.
const std::string kAppended = "appended after the start\n";

void plugin_append_restart(const fs::path& dir) {
    const fs::path folder = desktop_file(dir).parent_path(), away = folder.string() + "-away";
    fs::rename(folder, away);
    App app(dir / "home");
    fs::rename(away, folder);
    note_restart(dir);
    auto a = app.invoke("plugin:fs|write_text_file",
                        {{"path", desktop_file(dir).string()}, {"data", kAppended}, {"options", {{"append", true}}}});
    if (!a.ok) fail("write_text_file append: " + a.value.dump());
}

std::string plugin_append_check(const fs::path& dir) {
    if (!restarted(dir)) return plugin_state(dir);
    const std::string now = read_file(desktop_file(dir));
    if (now != kUserOld + kAppended && now != kUserNew + kAppended)
        return "the append went after " + std::to_string(now.size() - std::min(now.size(), kAppended.size())) +
               " bytes, neither the old text nor the new";
    if (read_file(desktop_twin(dir)) != now) return "the other link no longer shares the file";
    std::error_code ec;
    if (!fs::is_empty(app_kept_folder(dir), ec)) return "a kept copy is left";
    for (const auto& e : fs::directory_iterator(desktop_file(dir).parent_path()))
        if (e.path() != desktop_file(dir)) return "left beside the file: " + e.path().filename().string();
    return {};
}

// A file bind-mounted at its name (no rename can replace it): written over in
// place, its old text kept, as a file with other links.
fs::path bind_source(const fs::path& dir) { return dir / "elsewhere" / "source.txt"; }

void bind_setup(const fs::path& dir) {
    user_setup(dir);
    write_file(bind_source(dir), kUserOld);
    fs::permissions(bind_source(dir), kUserMode);
    if (::mount(bind_source(dir).c_str(), user_file(dir).c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind mount");
    fs::create_directories(kept_folder(dir));
}

// What a kill left, then the next write; the mount goes with the check.
void bind_restart(const fs::path& dir) {
    keep_copies_in(dir);
    fs_guard::repair_kept_copies();
    user_save_again(dir, [&](const std::string& text) { agent_write(dir, text); });
}

std::string bind_check(const fs::path& dir) {
    std::string out = user_check(dir);
    if (out.empty() && !fs::is_empty(kept_folder(dir))) out = "a kept copy is left";
    if (out.empty() && read_file(bind_source(dir)) != read_file(user_file(dir))) out = "the mount no longer shows the file";
    (void)::umount2(user_file(dir).c_str(), MNT_DETACH);
    return out;
}

// Another client saves the server file in place between the kill and the next connect.
const std::string kRemoteOther = "another client's save\n";

void remote_other_restart(const fs::path& dir) {
    note_restart(dir);
    save_in_place(remote_file(dir), kRemoteOther);
    remote_connect_restart(dir);
}

std::string remote_other_check(const fs::path& dir) {
    if (!restarted(dir)) return remote_connect_check(dir);
    if (read_file(remote_file(dir)) != kRemoteOther) return "another client's save was written over";
    std::error_code ec;
    for (const auto& app_dir : fs::directory_iterator(dir / "home" / ".local" / "share", ec))
        for (const auto& e : fs::directory_iterator(app_dir.path() / "ftp", ec)) {
            const std::string name = e.path().filename().string();
            if (!name.ends_with(".kept-text")) return "left in the records: " + name;
        }
    return {};
}

// ---- an outside editor's save written over a server file a replace cannot keep ------

// Another owner's file the login may write through its group, or the login's
// own file in a folder it may not add to.
void write_over_setup(const fs::path& dir, bool no_add) {
    write_back_setup(dir);
    const passwd* user = ::getpwnam("quorvy-pw");
    if (!user) fail("no user quorvy-pw");
    const fs::path at = no_add ? remote_folder(dir) : remote_file(dir);
    if (::chown(at.c_str(), 0, no_add ? 0 : user->pw_gid) != 0) fail("chown");
    fs::permissions(at, fs::perms(no_add ? 0755 : 0664));
}

void write_over_run(const fs::path& dir) {
    App app(dir / "home");
    remote_connect(app);
    arm();
    if (auto sent = ftp::external::upload("remote", edit_copy(dir), remote_file(dir).string(), std::nullopt); !sent)
        fail("write-back: " + sent.error());
}

std::string write_over_check(const fs::path& dir, bool no_add) {
    if (auto lost = remote_connect_check(dir); !lost.empty()) return lost;
    struct stat st {};
    if (::stat(remote_file(dir).c_str(), &st) != 0 || (!no_add && st.st_uid != 0)) return "the file changed owner";
    return {};
}

// ---- a long save over a server file, cut between its blocks ------------------------
// Killed at each call in the records folder (so between each two blocks the
// server took), then the next connect alone, or another client's change
// first: it cuts the last lines off what the server file holds, or empties it.
// The server file ends old or new and whole; another client's change stays,
// the old text kept in the records folder.
const std::string kRemoteLongOld = std::string(2000 * 1024, 'o') + "\n", kRemoteLongNew = std::string(1900 * 1024, 'n') + "\n";
enum class OtherClient { Shortens, Empties };

fs::path records_folder(const fs::path& dir) { return dir / "home" / ".local" / "share" / "com.quorvy.app" / "ftp"; }

void long_over_setup(const fs::path& dir) {
    write_over_setup(dir, false);
    save_in_place(remote_file(dir), kRemoteLongOld);
    write_file(edit_copy(dir), kRemoteLongNew);
}

// The records folder holds nothing, or only old texts kept once another client changed the file.
std::string records_left(const fs::path& dir, bool kept_texts) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(records_folder(dir), ec))
        if (!kept_texts || !e.path().filename().string().ends_with(".kept-text"))
            return "left in the records: " + e.path().filename().string();
    return {};
}

std::string long_over_check(const fs::path& dir) {
    const std::string now = read_file(remote_file(dir));
    if (now != kRemoteLongOld && now != kRemoteLongNew)
        return "the remote file holds " + std::to_string(now.size()) + " bytes, neither the old text nor the new";
    return records_left(dir, false);
}

void other_client_restart(const fs::path& dir, OtherClient how) {
    note_restart(dir);
    const std::string now = read_file(remote_file(dir));
    const std::string theirs = how == OtherClient::Shortens ? now.substr(0, now.size() - std::min<std::size_t>(now.size(), 4096)) : "";
    save_in_place(remote_file(dir), theirs);
    write_file(dir / "theirs", theirs);
    remote_connect_restart(dir);
}

std::string other_client_check(const fs::path& dir) {
    if (!restarted(dir)) return long_over_check(dir);
    if (read_file(remote_file(dir)) != read_file(dir / "theirs")) return "another client's change was written over";
    return records_left(dir, true);
}

// ---- an attachment copied into a chat's store ----------------------------------

fs::path attachments_root(const fs::path& dir) { return dir / "users" / "_local" / "agent-attachments"; }
const std::string kAttachment(3 << 20, 'b');

void attachment_run(const fs::path& dir) {
    write_file(dir / "big.bin", kAttachment);
    const int source = ::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) fail("open big.bin");
    arm();
    auto stored = agent_attachments::store_file(attachments_root(dir), "chat-1", {dir / "big.bin", kAttachment.size(), 1, source},
                                                std::nullopt, true);
    if (!stored) fail("store_file: " + stored.error().text());
}

// Every copy in the chat's folder is named by its record; the record's copy is whole.
std::string attachment_check(const fs::path& dir) {
    const fs::path chat = attachments_root(dir) / "chat-1";
    std::set<std::string> named;
    for (const auto& s : agent_attachments::scan(attachments_root(dir))) {
        named.insert(s.file.filename().string());
        named.insert(s.meta.filename().string());
        if (read_file(s.file) != kAttachment) return "the recorded copy is not whole";
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(chat, ec))
        if (!named.contains(e.path().filename().string())) return "a file no record names: " + e.path().filename().string();
    return {};
}

// ---- a first skill saved ------------------------------------------------------------

// No folder under the skill's name, or the skill listed with its whole text.
std::string skill_first_check(const fs::path& dir) {
    if (!fs::exists(dir / "skills" / "demo")) return {};
    return skill_save_check(dir);
}

// ---- settings files rewritten whole ---------------------------------------------------

fs::path terminal_config(const fs::path& dir) { return dir / "users" / "_local" / "terminal" / "config.json"; }
const std::string kTerminalOld = R"({"v":1,"shell":"old"})", kTerminalNew = R"({"v":1,"shell":"new"})";

// Nothing else is left in the file's folder.
std::string left_beside(const fs::path& file) {
    std::string left;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path() != file) left += " " + e.path().filename().string();
    return left.empty() ? std::string() : "left beside " + file.filename().string() + ":" + left;
}

std::string settings_check(const fs::path& file, const std::string& old_text, const std::string& new_text) {
    const std::string now = read_file(file);
    if (now != old_text && now != new_text) return file.filename().string() + " is neither old nor new: " + now;
    return left_beside(file);
}

// The temporary files in the folder at the swap.
std::vector<fs::path> temporary_files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".tmp") out.push_back(e.path());
    return out;
}

fs::path editors_store(const fs::path& dir) { return dir / "config" / "external_editors.json"; }

external_editors::Store editors_with(const std::string& id) {
    external_editors::Store store;
    store.defaults["text"] = id;
    return store;
}

// ---- another owner's file written in place by an unprivileged writer -------------
// The writer runs as "nobody"; the file is another owner's that the writer's
// group may write, in a folder the writer may not add to, so each write of it
// goes over the file in place. Killed at each call, then: the next start alone
// (the file old or new, whole); the file's owner saving it in place first (the
// start keeps that save, puts the old text in the kept copies' folder when the
// writer had begun, and says so); or that save, the file out of reach at the
// start, and the next write of it telling of the old text in its answer.

constexpr uid_t kNobody = 65534, kOwner = 4242;
constexpr gid_t kNogroup = 65534;
enum class Writer { Write, Edit, Plugin };

void own(const fs::path& p, uid_t user, gid_t group) {
    if (::chown(p.c_str(), user, group) != 0) fail("chown " + p.string());
}

void become_writer() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) fail("could not become nobody");
}

fs::path shared_file(const fs::path& dir, Writer w) { return w == Writer::Plugin ? desktop_file(dir) : user_file(dir); }
fs::path shared_kept(const fs::path& dir, Writer w) { return w == Writer::Plugin ? app_kept_folder(dir) : kept_folder(dir); }
const std::string& shared_new(Writer w) { return w == Writer::Edit ? kUserEdited : kUserNew; }
// What the write after the owner's save leaves.
const std::string kSavedEdited = "SAVED by the user in place\n";
const std::string& shared_next(Writer w) { return w == Writer::Edit ? kSavedEdited : kUserNew; }

// The data folders the writer's; the file's folder root's, the file another owner's.
void shared_setup(const fs::path& dir, Writer w) {
    const fs::path file = shared_file(dir, w);
    fs::create_directories(file.parent_path());
    write_file(file, kUserOld);
    own(file, kOwner, kNogroup);
    fs::permissions(file, fs::perms(0660));
    own(dir, kNobody, kNogroup);
    fs::permissions(dir, fs::perms(0755));
    if (w == Writer::Plugin) {
        own(dir / "home", kNobody, kNogroup);
    } else {
        fs::create_directories(kept_folder(dir));
        own(kept_folder(dir), kNobody, kNogroup);
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) fail("stat");
    write_file(dir / "inode", std::to_string(st.st_ino));
}

// One write of the file by the writer: its answer's notes (an empty list for none).
Json shared_write(App* app, const fs::path& dir, Writer w, const std::string& text) {
    if (w == Writer::Plugin) {
        auto a = app->invoke("plugin:fs|write_text_file", {{"path", desktop_file(dir).string()}, {"data", text}});
        if (!a.ok) fail("write_text_file: " + a.value.dump());
        if (a.value.is_null()) return Json::array();
        if (!a.value.is_object() || !a.value.contains("notes")) fail("write_text_file answered " + a.value.dump());
        return a.value["notes"];
    }
    auto a = w == Writer::Write ? agent_code::edit::write(user_folder(dir), "main.txt", text)
             : text == kUserEdited ? agent_code::edit::edit(user_folder(dir), "main.txt", "begin", "BEGIN", false)
                                   : agent_code::edit::edit(user_folder(dir), "main.txt", "saved", "SAVED", false);
    if (!a) fail("agent write: " + a.error());
    return a->contains("notes") ? (*a)["notes"] : Json::array();
}

void shared_run(const fs::path& dir, Writer w) {
    become_writer();
    std::optional<App> app;
    if (w == Writer::Plugin) app.emplace(dir / "home");
    else keep_copies_in(dir);
    arm();
    const Json notes = shared_write(app ? &*app : nullptr, dir, w, shared_new(w));
    write_file(dir / "run-notes", notes.dump());
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    return out;
}

// The file as its owner left it: one of texts, whole, the same inode, owner and mode, alone in its folder.
std::string shared_state(const fs::path& dir, Writer w, const std::vector<std::string>& texts) {
    const fs::path file = shared_file(dir, w);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return "the file is gone";
    const std::string now = read_file(file);
    if (std::find(texts.begin(), texts.end(), now) == texts.end())
        return "the file holds " + std::to_string(now.size()) + " bytes, none of the texts it may hold";
    if (std::to_string(st.st_ino) != read_file(dir / "inode")) return "the file was replaced";
    if (st.st_uid != kOwner || st.st_gid != kNogroup || (st.st_mode & 07777) != 0660) return "the file lost its owner or mode";
    std::string left;
    for (const auto& name : names_in(file.parent_path()))
        if (name != file.filename()) left += " " + name;
    return left.empty() ? std::string() : "left beside the file:" + left;
}

// The restart alone, or none yet: old or new; no copy left, and the write
// that ran whole told of nothing in its answer.
std::string shared_check(const fs::path& dir, Writer w) {
    if (auto lost = shared_state(dir, w, {kUserOld, shared_new(w)}); !lost.empty()) return lost;
    if (auto kept = names_in(shared_kept(dir, w)); !kept.empty()) return "left in the kept copies' folder: " + kept.front();
    if (fs::exists(dir / "run-notes") && read_file(dir / "run-notes") != "[]")
        return "the whole write's answer told of a write cut short: " + read_file(dir / "run-notes");
    return {};
}

void shared_restart(const fs::path& dir, Writer w) {
    become_writer();
    if (w == Writer::Plugin) {
        App restarted(dir / "home");
    } else {
        keep_copies_in(dir);
        fs_guard::repair_kept_copies();
    }
}

// The kept copies' folder holds nothing, or only the old text put aside
// ("<dev>-<ino>-<name>.kept-text": the file's folder takes no new file); told
// where it went by each text of told, and nothing is told without it.
std::string aside_check(const fs::path& dir, Writer w, const std::vector<std::string>& told) {
    const auto kept = names_in(shared_kept(dir, w));
    if (kept.empty()) return told.empty() ? std::string() : "told of a kept text there is none of: " + told.front();
    const std::string aside = kept.front();
    if (kept.size() != 1 || !aside.ends_with("-" + shared_file(dir, w).filename().string() + ".kept-text"))
        return "left in the kept copies' folder: " + aside + (kept.size() > 1 ? " and more" : "");
    if (read_file(shared_kept(dir, w) / aside) != kUserOld) return "the kept text is not the old text";
    if (told.empty()) return "the old text put aside untold";
    for (const auto& t : told)
        if (t.find(aside) == std::string::npos) return "a notice names another place: " + t;
    return {};
}

// The owner's save in place, as the file's own writer (root here).
void owner_saves(const fs::path& dir, Writer w) {
    note_restart(dir);
    save_in_place(shared_file(dir, w), kUserSaved);
}

void shared_saved_restart(const fs::path& dir, Writer w) {
    owner_saves(dir, w);
    become_writer();
    // The window's notices, as the start sends them.
    const auto tell = [log = dir / "notices"](const std::string& kind, const std::string& at) {
        std::ofstream(log, std::ios::app) << kind << " " << at << "\n";
    };
    if (w == Writer::Plugin) {
        App restarted(dir / "home", [tell](const std::string& event, const Json& payload) {
            if (event == "fs-kept-copy") tell(payload.value("kind", ""), payload.value("keptAt", ""));
        });
    } else {
        fs_guard::set_kept_notices([tell](const fs_guard::KeptNotice& n) { tell(n.kind, n.kept_at.string()); });
        keep_copies_in(dir);
        fs_guard::repair_kept_copies();
    }
}

std::string shared_saved_check(const fs::path& dir, Writer w) {
    if (!restarted(dir)) return shared_check(dir, w);
    if (auto lost = shared_state(dir, w, {kUserSaved}); !lost.empty()) return "the owner's save was not kept: " + lost;
    std::vector<std::string> told;
    std::istringstream in(read_file(dir / "notices"));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("changed ")) return "a notice of another kind: " + line;
        told.push_back(line);
    }
    return aside_check(dir, w, told);
}

// The file's folder renamed away for the start, back for the next write.
void shared_used_restart(const fs::path& dir, Writer w) {
    owner_saves(dir, w);
    const fs::path folder = shared_file(dir, w).parent_path(), away = folder.string() + "-away";
    become_writer();
    fs::rename(folder, away);
    std::optional<App> app;
    if (w == Writer::Plugin) {
        app.emplace(dir / "home");
    } else {
        keep_copies_in(dir);
        fs_guard::repair_kept_copies();
    }
    fs::rename(away, folder);
    const Json notes = shared_write(app ? &*app : nullptr, dir, w, shared_next(w));
    write_file(dir / "used-notes", notes.dump());
}

std::string shared_used_check(const fs::path& dir, Writer w) {
    if (!restarted(dir)) return shared_check(dir, w);
    if (auto lost = shared_state(dir, w, {shared_next(w)}); !lost.empty()) return "the next write: " + lost;
    const Json notes = Json::parse(read_file(dir / "used-notes"), nullptr, false);
    if (!notes.is_array()) return "the next write's notes are no list";
    std::vector<std::string> told;
    for (const auto& n : notes) told.push_back(n.is_string() ? n.get<std::string>() : n.dump());
    return aside_check(dir, w, told);
}

// ---- the table ------------------------------------------------------------------

struct Entry {
    std::string name;
    bool across = false;  // needs the other file system
    std::function<void(const fs::path& dir, const fs::path& other)> setup, run;
    std::function<void(const fs::path& dir)> restart;
    std::function<std::string(const fs::path& dir, const fs::path& other)> check;
    // The folders whose removals and renames are steps too.
    std::function<std::vector<fs::path>(const fs::path& dir)> watch = {};
    // What is flushed to disk when the write reaches flush_step.
    std::string flush_step = {};
    std::function<std::vector<fs::path>(const fs::path& dir)> must_flush = {};
    // Every call that writes below the watched folders is a step too.
    bool every_call = false;
    // Run as on a file system without O_TMPFILE.
    bool no_tmpfile = false;
    // Run by the test of the writes killed at each call, not the steps' test.
    bool apart = false;
    // Killed inside each call that writes too (a short write).
    bool cut = false;
    // The next start's repair alone, for the rows that kill it too.
    std::function<void(const fs::path& dir)> repair = {};
};

// The row killed at each call that writes below its folders, on a file system
// with O_TMPFILE and, as "<name>-no-tmpfile", on one without.
void every_call_rows(std::vector<Entry>& t, Entry e, bool both = true) {
    e.every_call = true;
    e.apart = true;
    t.push_back(e);
    if (!both) return;
    e.name += "-no-tmpfile";
    e.no_tmpfile = true;
    t.push_back(std::move(e));
}

const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = [] {
        using P = const fs::path&;
        auto nothing = [](P) {};
        std::vector<Entry> t;
        for (bool across : {false, true})
            for (bool dotdot : {false, true}) {
                t.push_back({std::string(across ? "team-drive-move-across" : "team-drive-move-rename") +
                                 (dotdot ? "-dotdot" : ""),
                             across, [across](P d, P o) { drive_setup(d, o, across); },
                             [dotdot](P d, P) { drive_run(d, dotdot); }, [](P d) { App restarted(d / "home"); },
                             [](P d, P) { return drive_check(d); }});
                t.back().apart = dotdot;
            }
        t.push_back({"skill-reinstall", false, [](P d, P) { skill_setup(d); }, [](P d, P) { skill_run(d); },
                     skill_restart, [](P d, P) { return skill_check(d); }});
        t.back().flush_step = agent_skills::install::kStepSkillCopied;
        t.back().must_flush = skill_copy_of;
        t.push_back({"skill-install", false, [](P d, P) { skill_version(d / "source", "2"); },
                     [](P d, P) { skill_run(d); }, skill_restart, [](P d, P) {
                         return fs::exists(d / "skills" / "demo") ? skill_check(d) : std::string();
                     }});
        t.push_back({"skill-save", false, [](P d, P) { skill_save_setup(d); }, [](P d, P) { skill_save_run(d); },
                     skill_restart, [](P d, P) { return skill_save_check(d); }});
        for (bool enable : {true, false})
            t.push_back({enable ? "encryption-enable" : "encryption-disable", false,
                         [enable](P d, P) { encryption_setup(d, !enable); },
                         [enable](P d, P) { encryption_run(d, enable); }, nothing,
                         [](P d, P) { return encryption_check(d); }});
        // The start sweeps the account folders under the data folder, d here.
        auto start_sweep = [](P d) { (void)sync::sweep_leftovers(d); };
        // And the account's own folders: the drive's, the known hosts', the data folder itself.
        auto folder_sweep = [](P d) { (void)common::sweep_leftovers(d, {"device.json.tmp", "settings.json.tmp"}); };
        t.push_back({"vault-rekey-snapshots", false, [](P d, P) { vault_setup(d); }, [](P d, P) { vault_run(d); },
                     start_sweep, [](P d, P) { return vault_check(d); }});
        t.push_back({"drive-settings-save", false, [](P d, P) { drive_settings_setup(d); },
                     [](P d, P) { drive_settings_run(d); }, folder_sweep, [](P d, P) { return drive_settings_check(d); }});
        t.push_back({"known-hosts-save", false, [](P d, P) { known_hosts_setup(d); },
                     [](P d, P) { known_hosts_run(d); }, folder_sweep, [](P d, P) { return known_hosts_check(d); }});
        t.push_back({"device-json-save", false,
                     [](P d, P) {
                         if (auto r = sync::write_device_json(d, std::string("u1")); !r) fail(r.error());
                     },
                     [](P d, P) { device_json_run(d); }, folder_sweep, [](P d, P) { return device_json_check(d); }});
        t.push_back({"handoff-copy", true, handoff_setup, handoff_run, handoff_restart, handoff_check});
        t.push_back({"worktree-create", false, [](P d, P) { wt_setup(d, false); },
                     [](P d, P) {
                         App app(d / "home");
                         arm();
                         (void)wt_create(app, d);
                     },
                     wt_restart, [](P d, P) { return wt_check(d); }});
        t.push_back({"worktree-remove", false, [](P d, P) { wt_setup(d, true); }, [](P d, P) { wt_remove(d); },
                     wt_restart, [](P d, P) { return wt_check(d); }});
        // Killed before each of its deletions too.
        t.back().watch = [](P d) {
            return std::vector<fs::path>{d / "home" / ".quorvy" / "worktrees", wt_repo(d)};
        };
        // A delegated child's untouched worktree taken down: the same removal, marked first.
        t.push_back({"worktree-drop-untouched", false, [](P d, P) { wt_setup(d, true); },
                     [](P d, P) {
                         App app(d / "home");
                         arm();
                         if (!agent_code::orchestrate_run::drop_untouched_worktree(app.app(), kChat))
                             fail("the untouched worktree was not removed");
                     },
                     wt_restart, [](P d, P) { return wt_check(d); }});
        t.back().watch = [](P d) {
            return std::vector<fs::path>{d / "home" / ".quorvy" / "worktrees", wt_repo(d)};
        };
        t.push_back({"bridge-install", false, [](P d, P) { write_file(d / mcp::bridge_install::PROGRAM, "old program"); },
                     [](P d, P) { bridge_run(d); }, [](P d) { mcp::bridge_install::sweep_staging(d); },
                     [](P d, P) { return bridge_check(d); }});
        t.back().flush_step = mcp::bridge_install::kStepPlaced;
        t.back().must_flush = [](P d) { return std::vector<fs::path>{d / mcp::bridge_install::PROGRAM, d}; };
        for (bool posix : {true, false})
            t.push_back({posix ? "remote-replace" : "remote-replace-aside", false, [](P d, P) { remote_setup(d); },
                         [posix](P d, P) { remote_run(d, posix); }, remote_restart,
                         [](P d, P) { return remote_check(d); }});
        for (bool posix : {true, false})
            t.push_back({posix ? "agent-upload" : "agent-upload-aside", false, [](P d, P) { remote_setup(d); },
                         [posix](P d, P) { agent_run(d, posix); }, agent_restart,
                         [](P d, P) { return remote_connect_check(d); }});
        t.push_back({"external-write-back-aside", false, [](P d, P) { write_back_setup(d); },
                     [](P d, P) { write_back_run(d); }, remote_connect_restart,
                     [](P d, P) { return remote_connect_check(d); }});
        for (bool no_add : {false, true})
            t.push_back({no_add ? "external-write-back-over-no-add" : "external-write-back-over-group", false,
                         [no_add](P d, P) { write_over_setup(d, no_add); }, [](P d, P) { write_over_run(d); },
                         remote_connect_restart, [no_add](P d, P) { return write_over_check(d, no_add); }});
        t.push_back({"external-write-back-over-group-then-saved", false,
                     [](P d, P) { write_over_setup(d, false); }, [](P d, P) { write_over_run(d); },
                     remote_other_restart, [](P d, P) { return remote_other_check(d); }});
        t.push_back({"gtk-bookmarks-save", false, [](P d, P) { bookmarks_setup(d); }, [](P d, P) { bookmarks_run(d); },
                     bookmarks_restart, [](P d, P) { return bookmarks_check(d); }});
        t.push_back({"remote-replace-aside-connect", false, [](P d, P) { remote_connect_setup(d); },
                     [](P d, P) { remote_connect_run(d); }, remote_connect_restart,
                     [](P d, P) { return remote_connect_check(d); }});

        // Writes killed at each of their calls.
        const auto in_user_folder = [](P d) { return std::vector<fs::path>{user_folder(d)}; };
        const auto agent_again = [](P d) { user_save_again(d, [&](const std::string& text) { agent_write(d, text); }); };
        every_call_rows(t, {"agent-file-write", false, [](P d, P) { user_setup(d); },
                            [](P d, P) {
                                arm();
                                agent_write(d, kUserNew);
                            },
                            agent_again, [](P d, P) { return user_check(d); }, in_user_folder});
        every_call_rows(t, {"agent-file-edit", false, [](P d, P) { user_setup(d); },
                            [](P d, P) {
                                arm();
                                if (auto e = agent_code::edit::edit(user_folder(d), "main.txt", "begin", "BEGIN", false); !e)
                                    fail("agent edit: " + e.error());
                            },
                            agent_again, [](P d, P) { return user_check(d); }, in_user_folder});
        every_call_rows(t, {"agent-file-undo", false, [](P d, P) { user_setup(d); },
                            [](P d, P) {
                                auto w = agent_code::edit::write(user_folder(d), "main.txt", kUserNew);
                                if (!w) fail("agent write: " + w.error());
                                arm();
                                if (auto u = agent_code::edit::undo((*w)["edit_id"].get<std::string>()); !u)
                                    fail("agent undo: " + u.error());
                            },
                            agent_again, [](P d, P) { return user_check(d); }, in_user_folder});
        every_call_rows(t, {"agent-file-write-linked", false, [](P d, P) { linked_setup(d); },
                            [](P d, P) {
                                keep_copies_in(d);
                                arm();
                                agent_write(d, kUserNew);
                            },
                            linked_restart, [](P d, P) { return linked_check(d); },
                            [](P d) { return std::vector<fs::path>{user_folder(d), kept_folder(d)}; }});
        const auto linked_folders = [](P d) { return std::vector<fs::path>{user_folder(d), kept_folder(d)}; };
        const auto linked_write = [](P d, P) {
            keep_copies_in(d);
            arm();
            agent_write(d, kUserNew);
        };
        every_call_rows(t, {"agent-file-write-linked-saved", false, [](P d, P) { linked_setup(d); }, linked_write,
                            linked_saved_restart, [](P d, P) { return linked_saved_check(d); }, linked_folders});
        every_call_rows(t, {"agent-file-edit-linked-saved", false, [](P d, P) { linked_setup(d); },
                            [](P d, P) {
                                keep_copies_in(d);
                                arm();
                                if (auto e = agent_code::edit::edit(user_folder(d), "main.txt", "begin", "BEGIN", false); !e)
                                    fail("agent edit: " + e.error());
                            },
                            linked_saved_restart, [](P d, P) { return linked_saved_check(d); }, linked_folders},
                        false);
        for (bool rename : {true, false})
            every_call_rows(t, {rename ? "agent-file-write-linked-folder-renamed" : "agent-file-write-linked-immutable",
                                false, [](P d, P) { linked_setup(d); }, linked_write,
                                [rename](P d) { linked_away_restart(d, rename); },
                                [](P d, P) { return linked_away_check(d); }, linked_folders},
                            false);
        for (const auto& [label, how, back] :
             {std::tuple{"prefix", UserSave::Prefix, false}, std::tuple{"mix", UserSave::Mix, false},
              std::tuple{"prefix-time-set-back", UserSave::Prefix, true}, std::tuple{"mix-time-set-back", UserSave::Mix, true}})
            every_call_rows(t, {std::string("agent-file-write-linked-user-saves-") + label, false,
                                [](P d, P) { linked_setup(d); }, [](P d, P) { longer_write(d); },
                                [how, back](P d) { user_own_save_restart(d, how, back); },
                                [](P d, P) { return user_own_save_check(d); }, linked_folders},
                            false);
        for (const auto& [label, how] : {std::pair{"touched", UserTouch::Touch}, std::pair{"new-saved", UserTouch::SaveNew},
                                         std::pair{"saved-again", UserTouch::SaveAgain}})
            every_call_rows(t, {std::string("agent-file-write-linked-then-") + label, false, [](P d, P) { linked_setup(d); },
                                [](P d, P) { longer_write(d); }, [how](P d) { user_touch_restart(d, how); },
                                [](P d, P) { return user_own_save_check(d); }, linked_folders},
                            false);
        every_call_rows(t, {"agent-file-write-linked-edited-by-other-name", false, [](P d, P) { linked_setup(d); },
                            linked_write, other_name_edit_restart, [](P d, P) { return other_name_edit_check(d); },
                            linked_folders},
                        false);
        every_call_rows(t, {"agent-file-write-linked-then-edit-undone", false, [](P d, P) { linked_setup(d); },
                            [](P d, P) { undo_twin_run(d); }, undo_twin_restart,
                            [](P d, P) { return undo_twin_check(d); }, linked_folders},
                        false);
        every_call_rows(t, {"ftp-download-over-linked", false, [](P d, P) { download_setup(d); },
                            [](P d, P) { download_run(d); }, download_restart, [](P d, P) { return download_check(d); },
                            [](P d) { return std::vector<fs::path>{user_folder(d), app_kept_folder(d)}; }},
                        false);
        // The same download from an FTP server and from the team storage.
        for (const auto& [label, setup, run] :
             {std::tuple{"ftp-download-over-linked-plain-ftp", &ftp_download_setup, &ftp_download_run},
              std::tuple{"team-files-download-over-linked", &team_download_setup, &team_download_run}})
            every_call_rows(t, {label, false, [setup](P d, P) { setup(d); }, [run](P d, P) { run(d); }, download_restart,
                                [](P d, P) { return download_check(d); },
                                [](P d) { return std::vector<fs::path>{user_folder(d), app_kept_folder(d)}; }},
                            false);
        every_call_rows(t, {"plugin-file-write-linked-saved", false, [](P d, P) { plugin_linked_setup(d); },
                            [](P d, P) {
                                App app(d / "home");
                                arm();
                                plugin_write(app, d, kUserNew);
                            },
                            plugin_saved_restart, [](P d, P) { return plugin_saved_check(d); },
                            [](P d) { return std::vector<fs::path>{desktop_file(d).parent_path(), app_kept_folder(d)}; }},
                        false);
        every_call_rows(t, {"plugin-file-write-linked-appended-after-start", false, [](P d, P) { plugin_linked_setup(d); },
                            [](P d, P) {
                                App app(d / "home");
                                arm();
                                plugin_write(app, d, kUserNew);
                            },
                            plugin_append_restart, [](P d, P) { return plugin_append_check(d); },
                            [](P d) { return std::vector<fs::path>{desktop_file(d).parent_path(), app_kept_folder(d)}; }},
                        false);
        every_call_rows(t, {"agent-file-write-bind-mounted", false, [](P d, P) { bind_setup(d); }, linked_write,
                            bind_restart, [](P d, P) { return bind_check(d); }, linked_folders});
        every_call_rows(t, {"agent-file-write-linked-disk-remade", false, [](P d, P) { remade_setup(d); }, linked_write,
                            remade_restart, [](P d, P) { return remade_check(d); }, linked_folders},
                        false);
        // Another owner's file, written in place as an unprivileged writer.
        for (const auto& [label, w] : {std::pair{"agent-file-write", Writer::Write}, std::pair{"agent-file-edit", Writer::Edit},
                                       std::pair{"plugin-file-write", Writer::Plugin}}) {
            const auto folders = [w](P d) {
                return std::vector<fs::path>{shared_file(d, w).parent_path(), shared_kept(d, w)};
            };
            const auto setup = [w](P d, P) { shared_setup(d, w); };
            const auto run = [w](P d, P) { shared_run(d, w); };
            every_call_rows(t, {std::string(label) + "-other-owner", false, setup, run,
                                [w](P d) { shared_restart(d, w); }, [w](P d, P) { return shared_check(d, w); }, folders},
                            false);
            every_call_rows(t, {std::string(label) + "-other-owner-saved", false, setup, run,
                                [w](P d) { shared_saved_restart(d, w); },
                                [w](P d, P) { return shared_saved_check(d, w); }, folders},
                            false);
            every_call_rows(t, {std::string(label) + "-other-owner-saved-then-written", false, setup, run,
                                [w](P d) { shared_used_restart(d, w); },
                                [w](P d, P) { return shared_used_check(d, w); }, folders},
                            false);
        }
        const auto records = [](P d) { return std::vector<fs::path>{records_folder(d)}; };
        every_call_rows(t, {"external-write-back-over-long", false, [](P d, P) { long_over_setup(d); },
                            [](P d, P) { write_over_run(d); }, remote_connect_restart,
                            [](P d, P) { return long_over_check(d); }, records},
                        false);
        for (const auto& [label, how] : {std::pair{"shortened", OtherClient::Shortens}, std::pair{"emptied", OtherClient::Empties}})
            every_call_rows(t, {std::string("external-write-back-over-long-then-") + label, false,
                                [](P d, P) { long_over_setup(d); }, [](P d, P) { write_over_run(d); },
                                [how](P d) { other_client_restart(d, how); }, [](P d, P) { return other_client_check(d); },
                                records},
                            false);
        every_call_rows(t, {"agent-file-write-attributes", false, [](P d, P) { attrs_setup(d); },
                            [](P d, P) {
                                arm();
                                agent_write(d, kUserNew);
                            },
                            agent_again, [](P d, P) { return attrs_check(d); }, in_user_folder});
        every_call_rows(t, {"plugin-file-write", false, [](P d, P) { plugin_setup(d); },
                            [](P d, P) {
                                App app(d / "home");
                                arm();
                                plugin_write(app, d, kUserNew);
                            },
                            plugin_restart, [](P d, P) { return plugin_check(d); },
                            [](P d) { return std::vector<fs::path>{desktop_file(d).parent_path()}; }});
        every_call_rows(t, {"user-file-save", false, [](P d, P) { user_setup(d); },
                            [](P d, P) {
                                arm();
                                user_new_file(d, kUserNew);
                            },
                            [](P d) { user_save_again(d, [&](const std::string& text) { user_new_file(d, text); }); },
                            [](P d, P) { return user_check(d); }, in_user_folder});
        every_call_rows(t, {"worktree-create-calls", false, [](P d, P) { wt_setup(d, false); },
                            [](P d, P) {
                                App app(d / "home");
                                arm();
                                (void)wt_create(app, d);
                            },
                            wt_restart, [](P d, P) { return wt_check(d); },
                            [](P d) { return std::vector<fs::path>{d / "home" / ".quorvy" / "worktrees", wt_repo(d)}; }},
                        false);
        every_call_rows(t, {"attachment-store", false, [](P d, P) { fs::create_directories(attachments_root(d)); },
                            [](P d, P) { attachment_run(d); }, [](P d) { (void)sync::sweep_leftovers(d); },
                            [](P d, P) { return attachment_check(d); },
                            [](P d) { return std::vector<fs::path>{attachments_root(d)}; }},
                        false);
        every_call_rows(t, {"skill-save-first", false, [](P d, P) { fs::create_directories(d / "skills"); },
                            [](P d, P) { skill_save_run(d); }, skill_restart,
                            [](P d, P) { return skill_first_check(d); },
                            [](P d) { return std::vector<fs::path>{d / "skills"}; }},
                        false);
        every_call_rows(t, {"skill-remove", false, [](P d, P) { skill_remove_setup(d); },
                            [](P d, P) { skill_remove_run(d); }, skill_restart,
                            [](P d, P) { return skill_remove_check(d); },
                            [](P d) { return std::vector<fs::path>{d / "skills"}; }},
                        false);
        every_call_rows(t, {"folder-remove-whole", false, [](P d, P) { remove_whole_setup(d); },
                            [](P d, P) { remove_whole_run(d); }, remove_whole_restart,
                            [](P d, P) { return remove_whole_check(d); },
                            [](P d) { return std::vector<fs::path>{d / "extensions"}; }},
                        false);
        every_call_rows(t, {"terminal-config-save", false,
                            [](P d, P) {
                                if (auto w = terminal::config::write_to(terminal_config(d), kTerminalOld); !w) fail(w.error());
                            },
                            [](P d, P) {
                                arm();
                                if (auto w = terminal::config::write_to(terminal_config(d), kTerminalNew); !w) fail(w.error());
                            },
                            [](P d) { (void)sync::sweep_leftovers(d); },
                            [](P d, P) { return settings_check(terminal_config(d), kTerminalOld, kTerminalNew); },
                            [](P d) { return std::vector<fs::path>{terminal_config(d).parent_path()}; }},
                        false);
        t.back().flush_step = common::kStepAtomicFlushed;
        t.back().must_flush = [](P d) { return temporary_files_in(terminal_config(d).parent_path()); };
        every_call_rows(t, {"external-editors-save", false,
                            [](P d, P) {
                                if (auto w = external_editors::save_to(editors_store(d), editors_with("a")); !w) fail(w.error());
                            },
                            [](P d, P) {
                                arm();
                                if (auto w = external_editors::save_to(editors_store(d), editors_with("b")); !w) fail(w.error());
                            },
                            [](P d) { (void)sync::sweep_config_leftovers(d / "config"); },
                            [](P d, P) {
                                const auto now = external_editors::load_from(editors_store(d)).defaults;
                                if (now != editors_with("a").defaults && now != editors_with("b").defaults)
                                    return std::string("the editors' store is neither old nor new");
                                return left_beside(editors_store(d));
                            },
                            [](P d) { return std::vector<fs::path>{d / "config"}; }},
                        false);
        t.back().flush_step = common::kStepAtomicFlushed;
        t.back().must_flush = [](P d) { return temporary_files_in(d / "config"); };
        // Killed inside their calls that write too; the first also inside the next start's repair.
        for (auto& e : t) {
            e.cut = e.name == "agent-file-write-linked" || e.name == "ftp-download-over-linked" ||
                    e.name == "ftp-download-over-linked-plain-ftp";
            if (e.name == "agent-file-write-linked")
                e.repair = [](P d) {
                    keep_copies_in(d);
                    arm();
                    fs_guard::repair_kept_copies();
                };
        }
        return t;
    }();
    return entries;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "entries") {
        for (const auto& e : table())
            std::cout << e.name << " " << (e.across ? "across" : "here") << (e.apart ? " apart" : "") << "\n";
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "flush-entries") {
        for (const auto& e : table())
            if (!e.flush_step.empty()) std::cout << e.name << "\n";
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "cut-entries") {
        for (const auto& e : table())
            if (e.cut) std::cout << e.name << "\n";
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "repair-entries") {
        for (const auto& e : table())
            if (e.repair) std::cout << e.name << "\n";
        return 0;
    }
    if (argc != 5) return 2;
    const std::string name = argv[1], mode = argv[4];
    const fs::path dir = argv[2], other = argv[3];
    const Entry* entry = nullptr;
    for (const auto& e : table())
        if (e.name == name) entry = &e;
    if (!entry) return 2;
    no_tmpfile.store(entry->no_tmpfile);
    every_call_row = entry->every_call;
    // "repair-<mode>": the same, of the next start's repair alone.
    const bool repairing = mode.starts_with("repair-") && entry->repair;
    const std::string how = repairing ? mode.substr(7) : mode;
    const auto go = [&] {
        if (repairing) entry->repair(dir);
        else entry->run(dir, other);
    };
    if (entry->watch && (how == "list" || how == "cuts" || how.starts_with("kill:") || how.starts_with("cut:")))
        watch_folders = entry->watch(dir);
    if (mode == "setup") {
        entry->setup(dir, other);
    } else if (how == "list") {
        armed = [](std::string_view step) { std::cout << step << std::endl; };
        go();
    } else if (how.starts_with("kill:")) {
        const int at = std::stoi(how.substr(5));
        armed = [at, seen = std::make_shared<std::atomic<int>>(0)](std::string_view step) {
            if ((*seen)++ != at) return;
            std::cout << step << std::endl;
            for (;;) ::pause();
        };
        go();
    } else if (how == "cuts") {
        cuts.store(Cuts::List);
        armed = [](std::string_view) { ++steps_seen; };
        go();
    } else if (how.starts_with("cut:")) {
        cut_at = std::stoi(how.substr(4));
        cuts.store(Cuts::Cut);
        // At its step a call that cannot be cut is killed before it, as kill:<n> does.
        armed = [](std::string_view step) {
            if (steps_seen++ != cut_at) return;
            cut_step = std::string(step);
        };
        go();
        if (!cut_step.empty()) {
            std::cout << cut_step << std::endl;
            for (;;) ::pause();
        }
    } else if (mode == "flushes") {
        // At its flush step, what is not on disk yet; a write that never
        // reaches the step flushes nothing there either.
        auto reached = std::make_shared<std::atomic<bool>>(false);
        armed = [entry, dir, reached](std::string_view step) {
            if (step != entry->flush_step) return;
            reached->store(true);
            const auto files = entry->must_flush(dir);
            if (files.empty()) std::cout << "nothing to flush at " << step << "\n";
            for (const auto& p : files)
                if (!flushed(p)) std::cout << "not flushed at " << step << ": " << p.lexically_relative(dir).string() << "\n";
        };
        entry->run(dir, other);
        if (!reached->load()) std::cout << "the write never reached " << entry->flush_step << "\n";
    } else if (mode == "restart") {
        entry->restart(dir);
    } else if (mode == "check") {
        std::cout << entry->check(dir, other);
    } else {
        return 2;
    }
    return 0;
}
