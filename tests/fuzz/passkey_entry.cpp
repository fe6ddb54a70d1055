// What peers and pages send as passkeys: the passkeys array check, the
// record check and the record rules they guard. None may crash; what passes
// the checks must be what the record rules accept, and a login's moved
// passkeys must come back in its combined body.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "ceremony/passkey_entry.hpp"
#include "common/json_read.hpp"
#include "vault_core/passkey_records.hpp"

namespace c = quorvy::ceremony;
namespace pr = quorvy::vault_core::passkey_records;
using Json = quorvy::common::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)c::unix_from_iso8601(text);
    auto parsed = quorvy::common::parse_json(text);
    if (!parsed) return 0;
    const Json& value = *parsed;

    if (c::check_record(value)) {
        if (!pr::validate_record(value) || !pr::login_of(value)) std::abort();
    }
    (void)c::check_passkeys(value);
    if (!value.is_object()) return 0;
    const auto passkeys = value.find("passkeys");
    if (passkeys == value.end() || !c::check_passkeys(*passkeys)) return 0;

    // A checked array always plans; the moved passkeys come back from their records.
    auto plan = pr::plan_move("login", value, "2024-01-01T00:00:00Z");
    const auto deleted = value.find("passkeysDeleted");
    const bool tombstones_read = deleted == value.end() || deleted->is_null() || deleted->is_array();
    if (!plan) {
        if (tombstones_read) std::abort();
        return 0;
    }
    if (!*plan) return 0;
    std::vector<Json> records;
    std::set<std::string> moved;
    for (const auto& [id, record] : (*plan)->records) {
        if (id != pr::record_id("login", record["credentialId"].get<std::string>())) std::abort();
        moved.insert(record["credentialId"].get<std::string>());
        records.push_back(record);
    }
    auto body = pr::login_with_records("login", (*plan)->login_data, records);
    if (!body) std::abort();
    for (const auto& entry : (*body)["passkeys"])
        if (entry.contains("credentialId") && entry["credentialId"].is_string())
            moved.erase(entry["credentialId"].get<std::string>());
    if (!moved.empty()) std::abort();
    return 0;
}
