// What an idle tick leaves behind: enough of the database's state to tell,
// without a tick, that nothing has changed since.
#include <sqlite3.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "palette_index/palette_index.hpp"

namespace quorvy::palette_index {

namespace {

// Tags the connection a mark was taken on, so that a connection opened anew
// (at another address or the same) never matches a mark of an older one.
constexpr const char* kTagName = "palette_index.idle_mark";
char tag;

// Anything that writes the file or replaces, moves or removes it.
constexpr std::uint32_t kWriteEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

std::optional<IdleMark> idle_mark(sync::Connection& conn) {
    sqlite3* db = conn.handle();
    if (!db) return std::nullopt;
    // Plain pragmas: their table-valued forms prepare a statement on every run.
    auto pragma = [&](std::string_view sql) -> std::optional<std::int64_t> {
        auto q = Query::cached(conn, sql);
        if (!q) return std::nullopt;
        auto row = q->next();
        if (!row || !*row) return std::nullopt;
        return q->int_value(0);
    };
    const auto data_version = pragma("PRAGMA data_version");
    const auto schema_version = pragma("PRAGMA schema_version");
    if (!data_version || !schema_version) return std::nullopt;
    IdleMark mark{sqlite3_get_clientdata(db, kTagName) == &tag, sqlite3_total_changes64(db), *data_version,
                  *schema_version};
    if (!mark.tagged && sqlite3_set_clientdata(db, kTagName, &tag, nullptr) == SQLITE_OK) mark.tagged = true;
    return mark;
}

bool unchanged_here(sync::Connection& conn, const IdleMark& mark) {
    sqlite3* db = conn.handle();
    return db && mark.tagged && sqlite3_get_clientdata(db, kTagName) == &tag &&
           sqlite3_total_changes64(db) == mark.changes;
}

WriteWatch::WriteWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

WriteWatch::~WriteWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void WriteWatch::drop_watches() {
    for (int& wd : watches_) {
        if (wd >= 0) ::inotify_rm_watch(fd_, wd);
        wd = -1;
    }
}

void WriteWatch::arm(sync::Connection& conn) {
    armed_ = false;
    if (fd_ < 0) return;
    drop_watches();
    sqlite3* db = conn.handle();
    const sqlite3_filename file = db ? sqlite3_db_filename(db, "main") : nullptr;
    // A database in memory or in a temporary file has no name to watch.
    if (!file || !*file) return;
    watches_[0] = ::inotify_add_watch(fd_, file, kWriteEvents);
    watches_[1] = ::inotify_add_watch(fd_, sqlite3_filename_wal(file), kWriteEvents);
    // Read to the end: what is queued came before the mark that follows.
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {}
    armed_ = watches_[0] >= 0 && watches_[1] >= 0 && n < 0 && errno == EAGAIN;
}

bool WriteWatch::quiet() {
    if (!armed_) return false;
    pollfd p{fd_, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {}
    return n == 0;
}

}  // namespace quorvy::palette_index
