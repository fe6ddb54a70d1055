// The transfer registry, its sweeps, the progress event and chunk sinks.
#include "ftp/transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "framework/app_handle.hpp"
#include "ftp/sftp.hpp"

namespace quorvy::ftp {
namespace {

// Keeps the running transfers by id and clears away chunked uploads that have gone stale or whose
// connection is being swept. A sweep copies the ids under the registry's lock, then visits each
// transfer under its own upload lock, so the two locks are not held together. Taking an upload out
// of its slot sets the transfer's cancel and hands its sink to exactly one disposer, which runs
// after the slot is unlocked because it may wait for the session. Progress events and the staging
// folder for local partial files are handled here as well.
struct Registry {
    std::mutex lock;
    std::unordered_map<std::string, SharedTransfer> transfers;
};
Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<std::int64_t>& clock_offset() {
    static std::atomic<std::int64_t> seconds{0};
    return seconds;
}

// A snapshot: an id may be gone by the time it is looked up, so callers must take a null from
// find_transfer.
std::vector<std::string> transfer_ids() {
    std::lock_guard g(registry().lock);
    std::vector<std::string> ids;
    ids.reserve(registry().transfers.size());
    for (const auto& [id, ctl] : registry().transfers) ids.push_back(id);
    return ids;
}

// The upload, taken out and cancelled, when the test selects it.
template <class Select>
std::optional<ChunkedUpload> take_selected(TransferCtl& ctl, std::optional<ChunkedUpload>& upload, const Select& select) {
    // The caller holds the upload's lock. std::exchange empties the slot, where a plain move would
    // leave the optional engaged with a moved-from upload.
    if (!upload || !select(*upload)) return std::nullopt;
    ctl.cancel.store(true);
    return std::exchange(upload, std::nullopt);
}

// Cancels and removes every chunked upload the test selects; no event.
template <class Select>
void take_uploads(Select select) {
    for (const auto& id : transfer_ids()) {
        auto ctl = find_transfer(id);
        if (!ctl) continue;
        std::optional<ChunkedUpload> taken;
        // The slot's lock ends with this statement, before dispose, which can block on the
        // session.
        if (auto slot = ctl->upload.lock()) taken = take_selected(*ctl, **slot, select);
        if (!taken) continue;
        dispose(taken->sink);
        // Removed only after disposal, so until then the id cannot be registered again.
        // sweep_transfers does it the other way round.
        remove_transfer(id);
    }
}

// Runs work on a thread of its own (here, when no thread can be had).
void later(std::function<void()> work) {
    try {
        // The thread gets a copy of work, which leaves the original callable if starting the
        // thread throws.
        std::thread(work).detach();
    } catch (const std::system_error&) {
        work();
    }
}

// Closes the partial file and removes it, under the session's lock.
void close_remote(SftpSink& remote) {
    (void)remote.writer->discard(remote.partial, std::chrono::seconds(5));
    // Without a writer, a second dispose of this sink returns at once.
    remote.writer.reset();
}

// Disposes of the sink at once when its session is free, else once the
// operation holding the session lets go, without waiting for it here.
void dispose_without_waiting(ChunkSink sink) {
    auto* remote = std::get_if<SftpSink>(&sink);
    // Only a remote sink with a writer needs the session; everything else is disposed of here
    // directly.
    if (!remote || !remote->writer) return dispose(sink);
    if (auto tried = try_lock_session(remote->session)) {
        if (*tried) close_remote(*remote);
        else remote->writer->release();  // the handle goes with its channel
        return;
    }
    later([sink = std::move(sink)]() mutable { dispose(sink); });
}

}  // namespace

Clock::time_point transfer_now() { return Clock::now() + std::chrono::seconds(clock_offset().load()); }

void test_hooks::advance_transfer_clock(std::chrono::seconds by) { clock_offset() += by.count(); }

// Waits for the session's lock when the sink is remote. Disposing twice does no harm: the writer
// is reset and the descriptor set to -1 the first time.
void dispose(ChunkSink& sink) {
    if (auto* remote = std::get_if<SftpSink>(&sink)) {
        if (!remote->writer) return;
        auto lock = lock_session(remote->session);
        if (!lock) {
            remote->writer->release();  // the handle goes with its channel
            return;
        }
        close_remote(*remote);
    } else if (auto* staged = std::get_if<StagedSink>(&sink)) {
        if (staged->fd >= 0) ::close(std::exchange(staged->fd, -1));
        std::error_code ec;
        // The error_code overload does not throw, so a file already gone passes silently.
        std::filesystem::remove(staged->path, ec);
    }
}

std::expected<SharedTransfer, std::string> register_transfer(const std::string& transfer_id) {
    std::lock_guard g(registry().lock);
    // One lookup both tests and claims the id; the control block is made only when the id was
    // free, still under the lock.
    auto [it, inserted] = registry().transfers.try_emplace(transfer_id, nullptr);
    if (!inserted) return std::unexpected("transfer id already active: " + transfer_id);
    it->second = std::make_shared<TransferCtl>();
    return it->second;
}

// Hands out shared ownership, so the transfer's control outlives its removal from the registry
// while someone still uses it.
SharedTransfer find_transfer(const std::string& transfer_id) {
    std::lock_guard g(registry().lock);
    auto it = registry().transfers.find(transfer_id);
    return it == registry().transfers.end() ? nullptr : it->second;
}

void remove_transfer(const std::string& transfer_id) {
    std::lock_guard g(registry().lock);
    registry().transfers.erase(transfer_id);
}

bool transfer_active(const std::string& transfer_id) { return find_transfer(transfer_id) != nullptr; }

void reap_stale_uploads() {
    const auto now = transfer_now();
    // An upload idle for exactly kStaleAfter is kept; it has to be longer.
    take_uploads([&](const ChunkedUpload& u) { return now - u.touched > kStaleAfter; });
}

// Without a conn_id every upload is selected. Does not wait for a busy upload or session, unless
// no thread can be started for the deferred work.
void sweep_transfers(const std::optional<std::string>& conn_id) {
    // conn_id is captured by value because the deferred work below can run after this function has
    // returned.
    auto select = [conn_id](const ChunkedUpload& u) { return !conn_id || u.conn_id == *conn_id; };
    for (const auto& id : transfer_ids()) {
        auto ctl = find_transfer(id);
        if (!ctl) continue;
        std::optional<ChunkedUpload> taken;
        if (auto slot = ctl->upload.try_lock()) {
            taken = take_selected(*ctl, **slot, select);
        } else if (!ctl->upload.poisoned()) {
            // A chunk is being written, perhaps waiting for its session: decide once it is in.
            later([ctl, id, select] {
                std::optional<ChunkedUpload> late;
                if (auto slot = ctl->upload.lock()) late = take_selected(*ctl, **slot, select);
                if (!late) return;
                remove_transfer(id);
                dispose(late->sink);
            });
        }
        if (!taken) continue;
        // The id is free again before the sink is disposed of, which may happen later on another
        // thread.
        remove_transfer(id);
        dispose_without_waiting(std::move(taken->sink));
    }
}

// The last part of the path, with either slash as separator: "/srv/data/" gives "data". A path of
// slashes alone, such as "/", has no last part and comes back whole.
std::string display_name(std::string_view remote_path) {
    std::string_view rest = remote_path;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    const auto cut = rest.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    return last.empty() ? std::string(remote_path) : std::string(last);
}

std::string stall_error() {
    return "data connection stalled: no progress for " + std::to_string(kStallLimit.count()) + "s";
}

void emit_progress(framework::AppHandle* app, const std::string& transfer_id, const std::string& conn_id,
                   std::string_view kind, const std::string& name, std::uint64_t transferred, std::uint64_t total,
                   bool done, const std::optional<std::string>& error, bool canceled) {
    if (!app) return;
    Json payload = Json::object();
    payload["transferId"] = transfer_id;
    payload["connId"] = conn_id;
    payload["kind"] = std::string(kind);
    payload["name"] = name;
    payload["transferred"] = transferred;
    payload["total"] = total;
    payload["done"] = done;
    payload["error"] = error ? Json(*error) : Json(nullptr);
    payload["canceled"] = canceled;
    try {
        // The last report of a transfer is its end.
        app->emit("ftp:transfer_progress", payload,
                  done || error || canceled ? framework::EventKind::kept : framework::EventKind::stream);
    } catch (...) {
    }
}

void ProgressReporter::tick() {
    const auto now = transfer_now();
    // A skipped tick loses nothing: the counters are totals, and the next event carries their
    // current values.
    if (now - last_emit < kProgressEvery) return;
    last_emit = now;
    emit_progress(app, transfer_id, conn_id, kind, name, transferred, total, false, std::nullopt, false);
}

// The outcome's value says whether the transfer was cancelled: true reports a cancel, false a
// normal end. The end is sent whatever the time since the last tick.
void ProgressReporter::finish(const std::expected<bool, std::string>& outcome) {
    if (outcome)
        emit_progress(app, transfer_id, conn_id, kind, name, transferred, total, true, std::nullopt, *outcome);
    else
        emit_progress(app, transfer_id, conn_id, kind, name, transferred, total, true, outcome.error(), false);
}

std::expected<std::filesystem::path, std::string> staging_folder() {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    const std::filesystem::path dir = tmp / ("quorvy-ftp-" + std::to_string(::getuid()));
    // An existing entry of that name is accepted for now and judged by the check below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create staging folder " + dir.string() + ": " + std::strerror(errno));
    // A folder of that name made by someone else, or opened to others, is not used.
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link fails S_ISDIR even when it points to a
    // folder. Any group or other bit refuses it: mode 0755 leaves 055 after the mask.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return std::unexpected("staging folder " + dir.string() + " is not private to this user");
    return dir;
}

}  // namespace quorvy::ftp
