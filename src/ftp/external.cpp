// External-editor sync: each edit keeps its copy in <cache>/ftp-edit/<id>/,
// and its watcher uploads a save once it has been stable for 400 ms.
#include "ftp/external.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/guarded.hpp"
#include "common/uuid.hpp"
#include "external_editors/external_editors.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/in_place.hpp"
#include "ftp/replace_record.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"
#include "ftp/tasks.hpp"
#include "ftp/transfer.hpp"

namespace quorvy::ftp::external {
namespace {

namespace fs = std::filesystem;
constexpr auto kCheckEvery = std::chrono::milliseconds(800);
constexpr auto kSettle = std::chrono::milliseconds(400);
constexpr unsigned long kTypeMask = 0170000;
constexpr unsigned long kRegular = 0100000;
constexpr unsigned long kLink = 0120000;
constexpr std::string_view kUnsent = "unsent_changes: saved in the editor but not on the server yet";

struct Stamp {
    std::int64_t sec = 0;
    long nsec = 0;
    std::uint64_t size = 0;
    bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
}

struct SyncSession {
    fs::path dir;
    fs::path local_path;
    common::Guarded<SyncView> view;
    common::Guarded<std::optional<std::uint64_t>> remote_mtime;
    common::Guarded<std::optional<Stamp>> last_stamp;
    std::atomic<bool> stopped{false};
    std::atomic<bool> force_upload{false};
};
using Shared = std::shared_ptr<SyncSession>;

// The edits, and the ids whose folder exists before the edit is registered:
// folder clean-up spares both, so it never removes a download in progress.
struct Registry {
    std::mutex lock;
    std::unordered_map<std::string, Shared> sessions;
    std::mutex folders;
    std::set<std::string> pending;
};
Registry& registry() {
    static Registry r;
    return r;
}

struct Watchers {
    std::mutex lock;
    std::condition_variable wake;
    bool closing = false;
    struct Watcher {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Watcher> threads;
};
Watchers& watchers() {
    static Watchers w;
    return w;
}

SyncView view_of(SyncSession& s) { return *s.view.lock_ignoring_poison(); }

Shared find(const std::string& id) {
    std::lock_guard g(registry().lock);
    auto it = registry().sessions.find(id);
    return it == registry().sessions.end() ? nullptr : it->second;
}

bool no_sessions() {
    std::lock_guard g(registry().lock);
    return registry().sessions.empty();
}

std::expected<fs::path, std::string> root(framework::AppHandle& app) {
    const fs::path cache = app.paths().app_cache;
    if (cache.empty()) return std::unexpected(std::string("the application's cache folder is unknown"));
    return cache / "ftp-edit";
}

// Removes the folders of edits that no longer exist, then the root once empty.
void clean_root(framework::AppHandle& app) {
    auto dir = root(app);
    if (!dir) return;
    std::lock_guard g(registry().folders);
    std::set<std::string> keep = registry().pending;
    {
        std::lock_guard r(registry().lock);
        for (const auto& [id, s] : registry().sessions) keep.insert(id);
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (keep.contains(it->path().filename().string())) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
    ::rmdir(dir->c_str());
}

void forget_pending(const std::string& id) {
    std::lock_guard g(registry().folders);
    registry().pending.erase(id);
}

void emit(framework::AppHandle& app, SyncSession& s) {
    try {
        app.emit("ftp-external-sync", to_json(view_of(s)));
    } catch (...) {
    }
}

void emit_stopped(framework::AppHandle& app, const std::string& id) {
    try {
        app.emit("ftp-external-stopped", Json(id));
    } catch (...) {
    }
}

void end(framework::AppHandle& app, const std::string& id) {
    Shared gone;
    {
        std::lock_guard g(registry().lock);
        if (auto node = registry().sessions.extract(id)) gone = std::move(node.mapped());
    }
    if (gone) {
        gone->stopped.store(true);
        watchers().wake.notify_all();
        std::error_code ec;
        fs::remove_all(gone->dir, ec);
    }
    if (no_sessions()) clean_root(app);
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void sync_once(framework::AppHandle& app, SyncSession& s) {
    auto first = stamp(s.local_path);
    if (!first) return;
    if (auto last = *s.last_stamp.lock_ignoring_poison(); last && *last == *first) return;
    std::this_thread::sleep_for(kSettle);
    auto second = stamp(s.local_path);
    if (!second || *second != *first) return;
    std::string conn_id, remote, status;
    {
        auto v = s.view.lock_ignoring_poison();
        conn_id = v->conn_id;
        remote = v->remote_path;
        status = v->status;
    }
    const bool forced = s.force_upload.exchange(false);
    if (!forced && status == "conflict") return;
    {
        auto v = s.view.lock_ignoring_poison();
        v->unsent = true;
        v->status = "uploading";
    }
    emit(app, s);
    std::optional<std::uint64_t> expected;
    if (!forced) expected = *s.remote_mtime.lock_ignoring_poison();
    auto sent = upload(conn_id, s.local_path, remote, expected);
    if (sent) {
        *s.remote_mtime.lock_ignoring_poison() = *sent;
        *s.last_stamp.lock_ignoring_poison() = *first;
        auto v = s.view.lock_ignoring_poison();
        v->status = "watching";
        ++v->uploads;
        v->last_upload_at = now_ms();
        v->error.reset();
        v->unsent = false;
    } else {
        auto v = s.view.lock_ignoring_poison();
        v->status = sent.error().starts_with("remote_changed") ? "conflict" : "error";
        v->error = sent.error();
    }
    emit(app, s);
}

void watch(framework::AppHandle& app, const Shared& s) {
    auto& w = watchers();
    std::lock_guard g(w.lock);
    // Watchers of ended edits are joined here and at exit.
    for (auto it = w.threads.begin(); it != w.threads.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = w.threads.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    w.threads.push_back({std::thread([&app, s, done] {
                             auto& w = watchers();
                             for (;;) {
                                 {
                                     std::unique_lock lock(w.lock);
                                     w.wake.wait_for(lock, kCheckEvery,
                                                     [&] { return w.closing || s->stopped.load(); });
                                     if (w.closing || s->stopped.load()) break;
                                 }
                                 sync_once(app, *s);
                             }
                             done->store(true);
                         }),
                         done});
}

std::string conn_of(SyncSession& s) { return s.view.lock_ignoring_poison()->conn_id; }

Answer stop_one(framework::AppHandle* app, const std::string& id, bool force) {
    auto s = find(id);
    if (!s) return Json(nullptr);
    const bool unsent = s->view.lock_ignoring_poison()->unsent;
    if (!force) {
        if (unsent) return std::unexpected(std::string(kUnsent));
        if (stamp(s->local_path) != *s->last_stamp.lock_ignoring_poison()) return std::unexpected(std::string(kUnsent));
    }
    end(*app, id);
    emit_stopped(*app, id);
    return Json(nullptr);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<void, std::string> write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::string(n < 0 ? std::strerror(errno) : "wrote 0 bytes"));
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The edited copy goes back whole, whatever its size: streamed to the
// partial file with the replace recorded first, then put over the remote file
// by the SFTP replace (a link is followed to the file it names). Where a
// replace cannot keep the file (another owner, a folder the login may not add
// to, a server that refuses the rename) it is written over in place, its old
// text kept first (sftp_write_over).
std::expected<void, std::string> write_back_sftp(SftpConn& conn, int local, const std::string& remote_path) {
    auto refused = [&](const std::string& why) {
        return std::unexpected("write " + remote_path + " failed: " + why +
                               "; the file on the server was left as it was");
    };
    std::string path = remote_path;
    auto target = sftp_stat(conn, path, false);
    if (target && target->permissions && (*target->permissions & kTypeMask) == kLink) {
        auto real = sftp_realpath(conn, remote_path);
        if (!real) return refused("the link cannot be followed: " + sftp_error(conn));
        path = *real;
        target = sftp_stat(conn, path, false);
    }
    if (target && target->permissions && (*target->permissions & kTypeMask) != kRegular)
        return refused("it is not a regular file");
    const auto over = [&]() -> std::expected<void, std::string> {
        if (::lseek(local, 0, SEEK_SET) != 0) return refused(std::strerror(errno));
        return sftp_write_over(conn, path, [local](char* buf, std::size_t size) -> std::expected<std::size_t, std::string> {
            for (;;) {
                const ssize_t n = ::read(local, buf, size);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
                return static_cast<std::size_t>(n);
            }
        });
    };
    const std::string partial = path + std::string(kPartialSuffix);
    std::optional<ReplaceNote> note(std::in_place, conn.records, path, partial);
    if (note->failed()) return refused(*note->failed());
    const long mode = target && target->permissions ? static_cast<long>(*target->permissions & 0777) : 0644;
    auto writer = SftpFileWriter::open(conn, partial, mode);
    if (!writer) {
        // A folder that takes no new file: an existing file is written over.
        if (!target) return refused("cannot create " + partial + ": " + writer.error());
        note.reset();
        return over();
    }
    // The partial file goes, and the file is written over instead.
    auto in_place = [&]() {
        sftp_unlink_quietly(conn, partial);
        note.reset();
        return over();
    };
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(local, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        std::expected<void, std::string> written = std::unexpected(std::string(std::strerror(errno)));
        if (n > 0) written = writer->write_all(std::string_view(block, static_cast<std::size_t>(n)));
        if (!written) {
            (void)writer->discard(partial, std::chrono::seconds(5));
            return refused(written.error());
        }
    }
    if (auto closed = writer->close(); !closed) {
        sftp_unlink_quietly(conn, partial);
        return refused(closed.error());
    }
    // A copy the server gives another owner would not be the file.
    if (target && target->uid && target->gid) {
        auto made = sftp_stat(conn, partial, false);
        if (!made || made->uid != target->uid || made->gid != target->gid) return in_place();
    }
    if (!sftp_keep_mode(conn, path, partial)) return target ? in_place() : refused("cannot give the new text its permissions: " + sftp_error(conn));
    if (!sftp_replace(conn, partial, path, &*note)) {
        if (!target) {
            sftp_unlink_quietly(conn, partial);
            return refused("cannot put the new text in its place: " + sftp_error(conn));
        }
        return in_place();
    }
    return {};
}

}  // namespace

Json to_json(const SyncView& v) {
    Json j = Json::object();
    j["id"] = v.id;
    j["conn_id"] = v.conn_id;
    j["remote_path"] = v.remote_path;
    j["name"] = v.name;
    j["editor_id"] = v.editor_id;
    j["status"] = v.status;
    j["uploads"] = v.uploads;
    j["last_upload_at"] = v.last_upload_at ? Json(*v.last_upload_at) : Json(nullptr);
    j["error"] = v.error ? Json(*v.error) : Json(nullptr);
    j["unsent"] = v.unsent;
    return j;
}

std::string local_name(std::string_view remote_path) {
    const auto cut = remote_path.rfind('/');
    std::string name(cut == std::string_view::npos ? remote_path : remote_path.substr(cut + 1));
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || std::string_view("<>:/\\|?*\"").find(c) != std::string_view::npos) c = '_';
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name.empty() ? std::string("file") : name;
}

std::string copy_name(std::string_view remote_path) {
    const auto cut = remote_path.rfind('/');
    const std::string prefix(cut == std::string_view::npos ? std::string_view{} : remote_path.substr(0, cut + 1));
    const std::string name(cut == std::string_view::npos ? remote_path : remote_path.substr(cut + 1));
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) return prefix + name.substr(0, dot) + " (from Quorvy)" + name.substr(dot);
    return prefix + name + " (from Quorvy)";
}

std::expected<std::optional<std::uint64_t>, std::string> download(const std::string& conn_id,
                                                                  const std::string& remote_path,
                                                                  const fs::path& local_path) {
    auto entry = get_session(conn_id);
    if (!entry) return std::unexpected(entry.error());
    auto lock = lock_session(*entry);
    if (!lock) return std::unexpected(lock.error());
    // Opened without waiting on a FIFO put at the copy's name, and kept only as a regular file.
    auto made = fs_guard::open_regular(AT_FDCWD, local_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!made) return std::unexpected("create temp copy failed: " + made.error().text);
    Fd out{*made};
    char block[65536];
    if (auto* conn = std::get_if<SftpConn>(&(*lock)->conn)) {
        auto in = SftpFileReader::open(*conn, remote_path);
        if (!in) return std::unexpected("open " + remote_path + " failed: " + in.error());
        for (;;) {
            const auto n = in->read_waiting(block, sizeof block);
            if (n && *n == 0) break;
            std::expected<void, std::string> step;
            if (!n) step = std::unexpected(n.error());
            else step = write_all(out.fd, block, *n);
            if (!step) return std::unexpected("read " + remote_path + " failed: " + step.error());
        }
        in->close();
        return sftp_mtime(*conn, remote_path);
    }
    FtpControl& c = *std::get<FtpConn>((*lock)->conn).control;
    auto data = c.start_transfer(with_arg("RETR", remote_path));
    if (!data) return std::unexpected("read " + remote_path + " failed: " + data.error());
    (*data)->set_read_timeout(std::chrono::seconds(30));
    for (;;) {
        auto n = (*data)->read(block, sizeof block);
        std::expected<void, std::string> step;
        if (!n) step = std::unexpected(n.error());
        else if (*n == 0) break;
        else step = write_all(out.fd, block, *n);
        if (!step) {
            if (!c.abort_transfer(std::move(*data))) remove_if_current(conn_id, *entry);
            return std::unexpected("read " + remote_path + " failed: " + step.error());
        }
    }
    (*data)->close();
    if (auto done = c.finish_transfer(); !done)
        return std::unexpected("read " + remote_path + " failed: " + done.error());
    return ftp_mdtm(c, remote_path);
}

std::expected<std::optional<std::uint64_t>, std::string> upload(const std::string& conn_id,
                                                                const fs::path& local_path,
                                                                const std::string& remote_path,
                                                                std::optional<std::uint64_t> expected_mtime) {
    auto entry = get_session(conn_id);
    if (!entry) return std::unexpected(entry.error());
    auto lock = lock_session(*entry);
    if (!lock) return std::unexpected(lock.error());
    // The outside editor's copy, read only when it is a regular file.
    auto opened = fs_guard::open_regular(AT_FDCWD, local_path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error().text);
    Fd in{*opened};
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    auto changed = [&](std::optional<std::uint64_t> now) { return now && expected_mtime && *now != *expected_mtime; };
    char block[65536];
    if (auto* conn = std::get_if<SftpConn>(&(*lock)->conn)) {
        if (auto attrs = sftp_stat(*conn, remote_path, true); attrs && changed(attrs->mtime))
            return std::unexpected(std::string(kRemoteChanged));
        auto written = write_back_sftp(*conn, in.fd, remote_path);
        if (!written) return std::unexpected(written.error());
        return sftp_mtime(*conn, remote_path);
    }
    FtpControl& c = *std::get<FtpConn>((*lock)->conn).control;
    if (changed(ftp_mdtm(c, remote_path))) return std::unexpected(std::string(kRemoteChanged));
    auto data = c.start_transfer(with_arg("STOR", remote_path));
    if (!data) return std::unexpected("write " + remote_path + " failed: " + data.error());
    (*data)->set_read_timeout(std::chrono::seconds(30));
    for (;;) {
        const ssize_t n = ::read(in.fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        std::expected<void, std::string> step;
        if (n < 0) step = std::unexpected(std::string(std::strerror(errno)));
        else step = (*data)->write_all(std::string_view(block, static_cast<std::size_t>(n)));
        if (!step) {
            (*data)->close();
            (void)c.finish_transfer();
            return std::unexpected("write " + remote_path + " failed: " + step.error());
        }
    }
    (*data)->close();
    if (auto done = c.finish_transfer(); !done)
        return std::unexpected("write " + remote_path + " failed: " + done.error());
    return ftp_mdtm(c, remote_path);
}

void shutdown() {
    auto& w = watchers();
    std::list<Watchers::Watcher> threads;
    {
        std::lock_guard g(w.lock);
        w.closing = true;
        threads.swap(w.threads);
    }
    w.wake.notify_all();
    for (auto& t : threads) t.thread.join();
    {
        std::lock_guard g(w.lock);
        w.closing = false;
    }
    std::unordered_map<std::string, Shared> sessions;
    {
        std::lock_guard g(registry().lock);
        sessions.swap(registry().sessions);
    }
    for (auto& [id, s] : sessions) {
        s->stopped.store(true);
        std::error_code ec;
        fs::remove_all(s->dir, ec);
    }
}

}  // namespace quorvy::ftp::external

namespace quorvy::ftp {

using external::SyncView;

Answer ftp_external_list(framework::AppHandle*) {
    Json out = Json::array();
    std::lock_guard g(external::registry().lock);
    for (const auto& [id, s] : external::registry().sessions) out.push_back(external::to_json(external::view_of(*s)));
    return out;
}

Answer ftp_external_open(framework::AppHandle* app, std::string conn_id, std::string remote_path,
                         std::string editor_id) {
    namespace ex = external;
    if (editor_id == "quorvy") return std::unexpected(std::string("the built-in editor opens in Quorvy"));
    ex::Shared existing;
    {
        std::lock_guard g(ex::registry().lock);
        for (const auto& [id, s] : ex::registry().sessions) {
            auto v = s->view.lock_ignoring_poison();
            if (v->conn_id == conn_id && v->remote_path == remote_path) existing = s;
        }
    }
    if (existing) {
        if (auto launched = external_editors::launch(*app, editor_id, existing->local_path); !launched)
            return std::unexpected(launched.error());
        return ex::to_json(ex::view_of(*existing));
    }
    if (ex::no_sessions()) ex::clean_root(*app);
    auto uuid = common::uuid_v4();
    if (!uuid) return std::unexpected(uuid.error());
    std::string id;
    for (char c : *uuid)
        if (c != '-') id.push_back(c);
    auto root = ex::root(*app);
    if (!root) return std::unexpected(root.error());
    const ex::fs::path dir = *root / id;
    {
        std::lock_guard g(ex::registry().folders);
        std::error_code ec;
        ex::fs::create_directories(dir, ec);
        if (ec) return std::unexpected(ec.message());
        ex::registry().pending.insert(id);
    }
    auto drop = [&] {
        std::error_code ec;
        ex::fs::remove_all(dir, ec);
        ex::forget_pending(id);
    };
    const std::string name = ex::local_name(remote_path);
    const ex::fs::path local = dir / name;
    auto mtime = std::make_shared<std::optional<std::uint64_t>>();
    auto fetched = blocking(app, "external open", [conn_id, remote_path, local, mtime]() -> Answer {
        auto got = ex::download(conn_id, remote_path, local);
        if (!got) return std::unexpected(got.error());
        *mtime = *got;
        return Json(nullptr);
    });
    if (!fetched) {
        drop();
        return std::unexpected(fetched.error());
    }
    auto s = std::make_shared<ex::SyncSession>();
    s->dir = dir;
    s->local_path = local;
    *s->view.lock_ignoring_poison() = SyncView{id, conn_id, remote_path, name, editor_id, "watching", 0, {}, {}, false};
    *s->remote_mtime.lock_ignoring_poison() = *mtime;
    *s->last_stamp.lock_ignoring_poison() = ex::stamp(local);
    if (auto launched = external_editors::launch(*app, editor_id, local); !launched) {
        drop();
        return std::unexpected(launched.error());
    }
    {
        std::lock_guard g(ex::registry().lock);
        ex::registry().sessions[id] = s;
    }
    ex::forget_pending(id);
    ex::watch(*app, s);
    ex::emit(*app, *s);
    return ex::to_json(ex::view_of(*s));
}

Answer ftp_external_stop(framework::AppHandle* app, std::string id, bool force) {
    return external::stop_one(app, id, force);
}

Answer ftp_external_stop_conn(framework::AppHandle* app, std::string conn_id, bool force) {
    std::vector<std::string> ids;
    {
        std::lock_guard g(external::registry().lock);
        for (const auto& [id, s] : external::registry().sessions) {
            if (s->view.poisoned()) continue;
            if (external::conn_of(*s) == conn_id) ids.push_back(id);
        }
    }
    for (const auto& id : ids)
        if (auto r = external::stop_one(app, id, force); !r) return r;
    return Json(nullptr);
}

Answer ftp_external_resolve(framework::AppHandle* app, std::string id, std::string action) {
    auto s = external::find(id);
    if (!s) return std::unexpected(std::string("not syncing"));
    if (action == "copy") {
        std::string conn_id, remote;
        {
            auto v = s->view.lock_ignoring_poison();
            conn_id = v->conn_id;
            remote = v->remote_path;
        }
        const std::string target = external::copy_name(remote);
        const auto local = s->local_path;
        auto sent = blocking(app, "external copy", [conn_id, local, target]() -> Answer {
            auto r = external::upload(conn_id, local, target, std::nullopt);
            if (!r) return std::unexpected(r.error());
            return Json(nullptr);
        });
        if (!sent) return sent;
    } else if (action == "overwrite") {
        s->force_upload.store(true);
        *s->last_stamp.lock_ignoring_poison() = std::nullopt;
        return Json(nullptr);
    } else if (action != "stop") {
        return std::unexpected(std::string("unknown action"));
    }
    external::end(*app, id);
    external::emit_stopped(*app, id);
    return Json(nullptr);
}

}  // namespace quorvy::ftp
