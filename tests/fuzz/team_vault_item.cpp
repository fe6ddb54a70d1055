// A team vault service's answer: the item's JSON, its credential data and the
// text of a refused status, and team connection ids, on any input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "team_vault/team_vault.hpp"

namespace tv = quorvy::team_vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto ref = tv::parse_team_item_key(in)) {
        if (ref->team_id.empty() || ref->item_id.empty() || ref->team_id.size() > 64) std::abort();
        if (ref->item_id.find(':') != std::string::npos) std::abort();
    }
    (void)tv::http_error_message(static_cast<std::uint16_t>(size), in);
    auto item = tv::Json::parse(in, nullptr, false);
    if (item.is_discarded()) return 0;
    if (auto creds = tv::ssh_credentials_from_item(item)) {
        if (creds->host.empty() || creds->port == 0) std::abort();
    }
    return 0;
}
