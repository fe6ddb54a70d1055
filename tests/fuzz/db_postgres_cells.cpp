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
    // BOOL, INT2, INT4, INT8, OID, FLOAT4, FLOAT8, NUMERIC, DATE, TIMESTAMP, TIME,
    // TIMESTAMPTZ, JSON, JSONB, BYTEA, INT4[], INT8[], TEXT[], NAME[], VARCHAR[], TEXT, UUID
    static const Oid kTypes[] = {16,   21,   23,   20,   26,   700,  701,  1700, 1082, 1114, 1083,
                                 1184, 114,  3802, 17,   1007, 1016, 1009, 1003, 1015, 25,   2950};
    const Oid oid = kTypes[data[0] % std::size(kTypes)];
    const std::string type = pg::type_name(oid);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto cell = pg::decode_text(text, pg::cell_kind(oid), oid);
    (void)cell.dump(-1, ' ', false, quorvy::db_common::Json::error_handler_t::replace);
    if ((type == "TEXT" || type == "UUID") && quorvy::common::is_valid_utf8(text) && cell != std::string(text))
        std::abort();
    return 0;
}
