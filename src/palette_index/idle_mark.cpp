// What an idle tick leaves behind: enough of the database's state to tell,
// without a tick, that nothing has changed since.
#include <sqlite3.h>

#include "palette_index/palette_index.hpp"

namespace quorvy::palette_index {

namespace {

// Tags the connection a mark was taken on, so that a connection opened anew
// (at another address or the same) never matches a mark of an older one.
constexpr const char* kTagName = "palette_index.idle_mark";
char tag;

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

}  // namespace quorvy::palette_index
