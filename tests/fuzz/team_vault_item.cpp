// A team vault service's answer: the item's JSON (parsed within the common
// depth limit, as the fetch reads it), its credential data, also when sent as
// JSON text, and the text of a refused status, and team connection ids, on any
// input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_read.hpp"
#include "team_vault/team_vault.hpp"

namespace tv = quorvy::team_vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto ref = tv::parse_team_item_key(in)) {
        if (ref->team_id.empty() || ref->item_id.empty() || ref->team_id.size() > 64) std::abort();
        if (ref->item_id.find(':') != std::string::npos) std::abort();
    }
    (void)tv::http_error_message(static_cast<std::uint16_t>(size), in);
    auto parsed = quorvy::common::parse_json(in);
    if (!parsed) return 0;
    const tv::Json& item = *parsed;
    const tv::Json* raw = item.is_object() && item.contains("data") ? &item["data"] : nullptr;
    if (auto decoded = tv::decode_item_data(raw)) {
        if (!decoded->is_object()) std::abort();
    } else if (raw && raw->is_object()) {
        std::abort();
    }
    if (auto creds = tv::ssh_credentials_from_item(item)) {
        if (creds->host.empty() || creds->port == 0) std::abort();
    }
    return 0;
}
