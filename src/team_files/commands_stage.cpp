/*
 * Keeps a process-wide, mutex-guarded table of stages, each tying an id to a file in the temporary
 * folder and to its announced and received byte counts. A stage is begun, filled by chunks in call
 * order, then taken, which needs both counts to be equal and closes the descriptor. Taking leaves
 * the entry and the file in place, so a stage ends only when it is discarded or removed. Beginning
 * one also sweeps out stale leftovers.
 */
#include "team_files/commands_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "command/command_table.hpp"
#include "common/base64.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::team_files::commands_stage {

namespace fs = std::filesystem;

namespace {

struct Staged {
    fs::path path;
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    int fd = -1;  // -1 once taken
};

struct Table {
    std::mutex mutex;
    std::map<std::string, Staged, std::less<>> stages;
};

// Allocated once and never destroyed, so a command still running while the process exits finds a
// live mutex.
Table& staged() {
    static Table* table = new Table();
    return *table;
}

std::string os_error(int err) { return std::strerror(err); }

// A write may accept fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is repeated.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("io: " + os_error(errno));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

}  // namespace

// Only the folder of the guard's result is kept. The file name is built here with the prefix
// reap_stale looks for: id "a1" gives "quorvy-team-drop-a1.part".
std::expected<fs::path, std::string> path_for(framework::AppHandle& app, std::string_view stage_id) {
    const auto roots = fs_guard::app_owned_roots(app.paths().owned_folders());
    auto path = fs_guard::staging_path(app.paths().temp, stage_id, roots);
    if (!path) return std::unexpected(std::move(path.error()));
    return path->parent_path() / (std::string(kStagePrefix) + std::string(stage_id) + ".part");
}

void reap_stale(const fs::path& temp_dir, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::directory_iterator it(temp_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& p = it->path();
        if (!p.filename().string().starts_with(kStagePrefix)) continue;
        struct stat st {};
        // lstat reads the entry itself, so a symbolic link is judged by its own age, and unlink
        // removes the link, not its target.
        if (::lstat(p.c_str(), &st) != 0) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A time in the future, as after the clock was set back, gives no usable age, so the file
        // stays.
        if (modified > now) continue;
        if (now - modified > kStaleAfter) ::unlink(p.c_str());
    }
}

std::expected<void, std::string> stage_begin(framework::AppHandle* app, std::string stage_id, std::uint64_t size) {
    auto path = path_for(*app, stage_id);
    if (!path) return std::unexpected(std::move(path.error()));
    reap_stale(path->parent_path(), std::chrono::system_clock::now());
    auto& table = staged();
    std::lock_guard lock(table.mutex);
    // An id stays in use until remove_staged, even after take_staged has closed its file.
    if (table.stages.contains(stage_id)) return std::unexpected(std::string("stage_id_in_use"));
    // A leftover of that name (or a link planted there) is removed, never followed.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return std::unexpected("io: cannot stage the file: " + os_error(errno));
    // O_EXCL makes this fail if the name reappears after the unlink, so the descriptor refers to a
    // file created here.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("io: cannot stage the file: " + os_error(errno));
    table.stages.emplace(std::move(stage_id), Staged{*path, size, 0, fd});
    return {};
}

std::expected<void, std::string> stage_chunk(std::string stage_id, std::string data_base64) {
    auto chunk = common::base64::decode(data_base64);
    if (!chunk) return std::unexpected(std::string("invalid_chunk: not base64"));
    if (chunk->size() > kMaxChunk) return std::unexpected(std::string("invalid_chunk: larger than 4 MiB"));
    auto& table = staged();
    std::lock_guard lock(table.mutex);
    auto it = table.stages.find(stage_id);
    if (it == table.stages.end()) return std::unexpected(std::string("unknown_stage"));
    Staged& s = it->second;
    // Earlier checks keep written at or below size, so the subtraction cannot wrap. With size 10
    // and written 6, 4 bytes fit and 5 are refused before anything is written.
    if (chunk->size() > s.size - s.written) return std::unexpected(std::string("invalid_chunk: more bytes than announced"));
    if (s.fd < 0) return std::unexpected(std::string("unknown_stage"));
    if (auto ok = write_all(s.fd, chunk->data(), chunk->size()); !ok) return ok;
    s.written += chunk->size();
    return {};
}

void stage_discard(framework::AppHandle* app, std::string stage_id) { remove_staged(*app, stage_id); }

std::expected<fs::path, std::string> take_staged(framework::AppHandle& app, std::string_view stage_id) {
    auto path = path_for(app, stage_id);
    if (!path) return std::unexpected(std::move(path.error()));
    auto& table = staged();
    std::lock_guard lock(table.mutex);
    auto it = table.stages.find(stage_id);
    if (it == table.stages.end()) return std::unexpected(std::string("unknown_stage"));
    Staged& s = it->second;
    if (s.written != s.size) return std::unexpected(std::string("incomplete_stage: not every byte arrived"));
    if (s.fd >= 0) {
        const int fd = std::exchange(s.fd, -1);
        const int synced = ::fsync(fd);
        const int err = errno;
        ::close(fd);
        if (synced != 0) return std::unexpected("io: " + os_error(err));
    }
    // The path recorded at the start must match the one derived now; they differ if the temporary
    // folder has changed since.
    if (s.path.compare(*path) != 0) return std::unexpected(std::string("unknown_stage"));
    return s.path;
}

// The entry leaves the table under the lock, but its file is closed and deleted after the lock is
// released, so other stages need not wait.
void remove_staged(framework::AppHandle& app, std::string_view stage_id) {
    std::optional<Staged> entry;
    {
        auto& table = staged();
        std::lock_guard lock(table.mutex);
        if (auto it = table.stages.find(stage_id); it != table.stages.end()) {
            entry = std::move(it->second);
            table.stages.erase(it);
        }
    }
    if (entry) {
        if (entry->fd >= 0) ::close(entry->fd);
        ::unlink(entry->path.c_str());
        return;
    }
    // An id without an entry can still have a file on disk, for instance from an earlier run.
    auto path = path_for(app, stage_id);
    if (path) ::unlink(path->c_str());
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("team_files_stage_begin", &stage_begin, {"app", "stageId", "size"});
    table.bind_fn("team_files_stage_chunk", &stage_chunk, {"stageId", "dataBase64"});
    table.bind_fn("team_files_stage_discard", &stage_discard, {"app", "stageId"});
}

}  // namespace quorvy::team_files::commands_stage
