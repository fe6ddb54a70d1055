// Values a PostgreSQL server sends in text form, read as cells by their
// column's type (the first byte picks it): no text may crash the reading, a
// cell always writes out as JSON, plain text and a document carried as text
// come back as sent, and what a cell is made of stays within the budget it was
// given (the second byte sets it).
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "db_postgres/execute.hpp"

namespace pg = quorvy::db_postgres;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // BOOL, INT2, INT4, INT8, OID, FLOAT4, FLOAT8, NUMERIC, DATE, TIMESTAMP, TIME,
    // TIMESTAMPTZ, JSON, JSONB, BYTEA, INT4[], INT8[], TEXT[], NAME[], VARCHAR[], TEXT, UUID
    static const Oid kTypes[] = {16,   21,   23,   20,   26,   700,  701,  1700, 1082, 1114, 1083,
                                 1184, 114,  3802, 17,   1007, 1016, 1009, 1003, 1015, 25,   2950};
    const Oid oid = kTypes[data[0] % std::size(kTypes)];
    const std::string type = pg::type_name(oid);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    namespace db = quorvy::db_common;
    db::ResultBudget budget;
    // A budget nearly spent: room for data[1] values.
    (void)budget.take(db::kMaxResultBytes - std::size_t{data[1]} * db::kValueBytes);
    const std::size_t room = budget.room();
    const auto cell = pg::decode_text(text, pg::cell_kind(oid), oid, budget);
    if (!cell) return 0;
    (void)cell->dump(-1, ' ', false, db::Json::error_handler_t::replace);
    if ((type == "TEXT" || type == "UUID") && quorvy::common::is_valid_utf8(text) && *cell != std::string(text))
        std::abort();
    // A document that would not print back as sent is carried as its text.
    if ((type == "JSON" || type == "JSONB") && cell->is_string() && *cell != std::string(text) &&
        db::Json::parse(text, nullptr, false) != *cell)
        std::abort();
    if (*cell == db::json_undecoded(type)) return 0;
    // Every value past the cell's own was taken from the budget.
    const std::size_t values = quorvy::common::json_cost(*cell).values;
    if (values > 1 && !cell->is_string() && room - budget.room() < (values - 1) * db::kValueBytes) std::abort();
    return 0;
}
