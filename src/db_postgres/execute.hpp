#pragma once
// Statement execution on a pooled PostgreSQL connection (module-internal).
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>

#include "db_common/collect.hpp"
#include "db_common/result.hpp"

namespace quorvy::db_postgres {

// The type name of a result column: "INT4", "TEXT[]", ...
std::string type_name(Oid oid);

// How a column's values are read, by its type name (the last kind takes
// every name without a read of its own).
enum class CellKind { boolean, integer, float4, float8, numeric, date, time, timestamp, timestamptz, json, bytea,
                      int_array, text_array, text };
CellKind cell_kind(Oid oid);
// One value in the server's text form as a cell; a value it cannot read
// becomes the marker of the column's type name. What the cell is made of past
// one value is taken from `budget`: none once it would pass it.
std::optional<db_common::Json> decode_text(std::string_view text, CellKind kind, Oid oid,
                                           db_common::ResultBudget& budget);

}  // namespace quorvy::db_postgres
