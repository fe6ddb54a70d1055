// The SQLite statement scanner and screen, and the TLS mode readers: any text
// scans without failing, the screen agrees with the leads it is built on, and
// the statement count matches the non-empty statements. The same bytes as JSON
// are read as a batch statement, its parameters as tagged bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_canonical.hpp"
#include "db_common/db_common.hpp"
#include "db_common/result.hpp"
#include "db_sqlite/db_sqlite.hpp"

namespace db_sqlite = quorvy::db_sqlite;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto leads = db_sqlite::statement_leads(text);
    std::size_t words = 0;
    bool escapes = false;
    for (const auto& statement : leads) {
        if (statement.size() > 8) std::abort();
        if (!statement.empty()) ++words;
        for (const auto& word : statement)
            if (word.empty()) std::abort();
        if (!statement.empty() && (statement[0] == "attach" || statement[0] == "detach")) escapes = true;
    }
    if (db_sqlite::carries_multiple_statements(text) != (words >= 2)) std::abort();
    const auto screened = db_sqlite::reject_confinement_escapes(text);
    if (escapes && screened) std::abort();
    (void)quorvy::db_common::clean_ssl_mode(text);
    if (auto value = quorvy::common::json::read(text)) {
        if (auto statement = quorvy::db_common::read_batch_statement(*value)) {
            for (const auto& param : statement->params) (void)quorvy::db_common::bytes_from_tag(param);
        } else if (value->is_object() && value->contains("sql") && (*value)["sql"].is_string() &&
                   !value->contains("params")) {
            std::abort();  // a text and no parameters is always a statement
        }
    }
    return 0;
}
