// The reader of an encrypted vault export: any text either opens or fails
// with one of the export's error kinds. Envelopes that ask for costly key
// derivations are cut to the cheapest costs first, so every input stays fast.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_read.hpp"
#include "vault/export.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = quorvy::common::parse_json(text); parsed && parsed->is_object()) {
        auto kdf = parsed->find("kdf");
        if (kdf != parsed->end() && kdf->is_object()) {
            for (const char* key : {"mCostKib", "tCost", "pCost"}) {
                auto it = kdf->find(key);
                if (it != kdf->end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 8) *it = 8;
            }
            text = parsed->dump();
        }
    }
    for (std::string_view password : {"correct horse", ""}) {
        auto opened = quorvy::vault_export::unseal_export(text, password);
        if (!opened && opened.error().token().empty()) std::abort();
    }
    return 0;
}
