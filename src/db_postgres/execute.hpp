#pragma once
// Statement execution on a pooled PostgreSQL connection (module-internal).
#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "db_common/result.hpp"

namespace quorvy::db_postgres {

// The type name of a result column: "INT4", "TEXT[]", ...
std::string type_name(Oid oid);
// One value in the server's text form as a cell, by its type name.
db_common::Json decode_text(std::string_view text, const std::string& type);

}  // namespace quorvy::db_postgres
