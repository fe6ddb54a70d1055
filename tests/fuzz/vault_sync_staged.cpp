// What the drain reads of a staged remote row before it writes anything: the
// newer-build limits, the row fields a version's envelope and data give, and
// a meta payload's key block judged against the local one.
#include <array>
#include <cstdint>
#include <string_view>

#include "common/json_canonical.hpp"
#include "vault_core/wire.hpp"
#include "vault_sync/vault_sync.hpp"

namespace vs = quorvy::vault_sync;
namespace json = quorvy::common::json;

namespace {

// A fixed key with the bytes 1 to 32, built on first use and then shared by every input, so that
// the same input always meets the same key.
const vs::Dek& key() {
    static const vs::Dek k([] {
        std::array<std::uint8_t, 32> b{};
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + 1);
        return b;
    }());
    return k;
}

// The local side of the key block comparison. It is parsed once and kept, and carries epoch 2, the
// same number the key ring below gives its entry.
const json::Json& local_block() {
    static const json::Json block = json::read(
        R"({"v":2,"keyCheck":"kc","epoch":2,"updatedAt":"2024-01-01T00:00:00Z","wraps":{"pass":{},"recovery":{}}})")
                                        .value();
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vs::staged_payload_is_newer(true, text);
    (void)vs::staged_payload_is_newer(false, text);

    if (auto value = json::read(text)) {
        (void)vs::remote_payload_is_newer(*value);
        vs::VaultItemRow local;
        local.id = "item-1";
        local.item_type = "password";
        (void)vs::adopted_row("item-1", "vault:u1", "vault-1", *value, *value, "n", "c");
        // merged_row gets objects only, while adopted_row above is tried with any JSON value.
        if (value->is_object()) (void)vs::merged_row("vault-1", key(), local, *value, *value);
        (void)vs::merged_meta_row(vs::VaultMetaRow{}, std::nullopt, *value);
    }

    // Decodes the raw text rather than the parsed value, so this part also runs when the read
    // above failed.
    if (auto payload = quorvy::vault_core::wire::MetaPayload::decode(text)) {
        vs::rekey::KeyRing ring;
        // The ring holds a single key. In the classify call the parity of the input's length picks
        // the last argument, so both values get tried without spending input bytes on them.
        ring.entries.emplace_back(2, key());
        (void)vs::rekey::classify("vault-1", local_block(), ring, payload->kdf, size % 2 == 0);
        (void)vs::usable_kdf_block(payload->kdf, local_block(), "vault-1", key());
        (void)vs::rekey::open_settings(ring, "vault-1", *payload);
    }
    return 0;
}
