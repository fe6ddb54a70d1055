#pragma once
// Statement execution on a pooled SQLite connection (module-internal parts
// shared with the batch command and tests).
#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db_common/result.hpp"

namespace quorvy::db_sqlite {

// One column of the current row as a cell, by the column's type class.
db_common::Json decode_cell(sqlite3_stmt* st, int col, std::string_view type);
// Binds JSON parameters in order.
std::expected<void, std::string> bind_params(sqlite3_stmt* st, const std::vector<db_common::Json>& params);

}  // namespace quorvy::db_sqlite
