// What vault sync reads of the service and of stored texts outside a drain:
// the cloud vault meta record that enrolment and a cold start check, a row of
// the stale listing the sweep re-seals, a refused push's text, a stored key
// block's facts and the decimal texts of the status.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_canonical.hpp"
#include "vault_core/keyblock.hpp"
#include "vault_core/rekey.hpp"
#include "vault_core/wire.hpp"
#include "vault_sync/vault_sync.hpp"

namespace vs = quorvy::vault_sync;
namespace json = quorvy::common::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = json::read(text)) {
        (void)vs::enroll_vault_id_check(*value, "vault-1");
        const vs::CloudRecord record = vs::read_cloud_record(*value);
        if (record.payload)
            if (auto payload = quorvy::vault_core::wire::MetaPayload::decode(*record.payload))
                (void)quorvy::vault_core::keyblock::VaultKdf::parse(payload->kdf);
        if (auto row = vs::sweep::stale_row_of(*value)) {
            std::array<std::uint8_t, 32> bytes{};
            bytes.fill(7);
            quorvy::vault_core::rekey::KeyRing ring;
            ring.entries.emplace_back(2, vs::Dek(bytes));
            (void)quorvy::vault_core::rekey::sweep_batch("vault-1", ring, {{row->uid, row->payload, {}, {}}});
        }
    }
    (void)vs::push_block::reason_of(text);
    (void)vs::facts::parse_decimal(text);
    vs::VaultMetaRow row;
    row.kdf = std::string(text);
    (void)vs::facts::key_facts(&row);
    return 0;
}
