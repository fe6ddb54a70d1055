#pragma once
// The palette's four front-end commands and the one wrapper they run under:
// it borrows the account database connection, checks the index tables and
// turns every failure into a short code.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "palette_index/search.hpp"
#include "palette_index/sql.hpp"
#include "sync/db/db.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::palette_index {

using Json = common::json::Json;
using Answer = std::expected<Json, std::string>;

inline constexpr std::string_view kNoDb = "no_db";
inline constexpr std::string_view kDbLocked = "db_locked";
inline constexpr std::string_view kIndexUnavailable = "index_unavailable";
inline constexpr std::string_view kBadArgs = "bad_args";
inline constexpr std::string_view kQueryTooLong = "query_too_long";
inline constexpr std::string_view kBusy = "busy";

inline constexpr std::size_t kMaxQueryChars = 200;
inline constexpr std::size_t kMaxTerms = 10;
inline constexpr std::size_t kMaxScopes = 64;
inline constexpr std::size_t kMaxRefs = 200;
inline constexpr std::uint64_t kMaxLimit = 200;
inline constexpr std::uint64_t kDefaultLimit = 50;

struct RebuildArgs {
    std::string part;
};

// Runs the operation on the account database once the palette tables are
// there; "no_db" or "db_locked" when no connection can be lent.
Answer with_index(sync::SyncDb& db, const std::function<Answer(sync::Connection&)>& operation);
// Logs the failure's kind and answers "index_unavailable".
std::string sql_err(const Error& error);

Answer search_on(sync::Connection& conn, const search::SearchArgs& args);
Answer get_on(sync::Connection& conn, const search::GetArgs& args);
Answer status_on(sync::Connection& conn);
Answer rebuild_on(sync::Connection& conn, std::string_view part);

// palette_search, palette_get, palette_index_status, palette_index_rebuild.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::palette_index
