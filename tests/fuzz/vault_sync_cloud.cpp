// What vault sync reads of the service and of stored texts outside a drain:
// the cloud vault meta record that enrolment checks, a refused push's text,
// a stored key block's facts and the decimal texts of the status.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_canonical.hpp"
#include "vault_sync/vault_sync.hpp"

namespace vs = quorvy::vault_sync;
namespace json = quorvy::common::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = json::read(text)) (void)vs::enroll_vault_id_check(*value, "vault-1");
    (void)vs::push_block::reason_of(text);
    (void)vs::facts::parse_decimal(text);
    vs::VaultMetaRow row;
    row.kdf = std::string(text);
    (void)vs::facts::key_facts(&row);
    return 0;
}
