// Values a PostgreSQL server sends in text form, read as cells by their
// column's type (the first byte picks it): no text may crash the reading, a
// cell always writes out as JSON, and plain text comes back as sent.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "db_postgres/execute.hpp"

namespace pg = quorvy::db_postgres;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::string kTypes[] = {"BOOL",   "INT2",     "INT4",    "INT8",        "OID",   "FLOAT4",
                                         "FLOAT8", "NUMERIC",  "DATE",    "TIMESTAMP",   "TIME",  "TIMESTAMPTZ",
                                         "JSON",   "JSONB",    "BYTEA",   "INT4[]",      "INT8[]", "TEXT[]",
                                         "NAME[]", "VARCHAR[]", "TEXT",   "UUID"};
    const std::string& type = kTypes[data[0] % std::size(kTypes)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto cell = pg::decode_text(text, type);
    (void)cell.dump(-1, ' ', false, quorvy::db_common::Json::error_handler_t::replace);
    if ((type == "TEXT" || type == "UUID") && quorvy::common::is_valid_utf8(text) && cell != std::string(text))
        std::abort();
    return 0;
}
