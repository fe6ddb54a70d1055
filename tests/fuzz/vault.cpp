// The vault core's readers of what the service and other devices send: the
// key block and its wraps, the item and meta sync payloads, and the summary
// envelope built from a received item's data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_canonical.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/keyblock.hpp"
#include "vault_core/wire.hpp"
#include "vault_core/wrap.hpp"

namespace vc = quorvy::vault_core;
namespace json = quorvy::common::json;

namespace {

void key_block(std::string_view text) {
    auto block = vc::keyblock::VaultKdf::parse_text(text);
    // Two layers to test: the parse can fail, or succeed and hold no key block.
    if (!block || !*block) return;
    auto& kdf = **block;
    (void)kdf.to_value();
    (void)vc::wrap::wrap_aad_for(kdf.v, "vault-1", "passphrase", kdf.epoch);
    for (auto it = kdf.wraps.begin(); it != kdf.wraps.end(); ++it) {
        auto wrap = kdf.wrap(it.key());
        // A wrap that fails to read, or is absent, is skipped alone; the remaining wraps are still
        // tried.
        if (!wrap || !*wrap) continue;
        const auto& w = **wrap;
        // Only the cheapest costs: a real derivation per input would make the run crawl.
        if (w.m_cost_kib == vc::wrap::kMinMemKib && w.t_cost == 1 && w.p_cost == 1)
            (void)vc::wrap::open_block_wrap("vault-1", it.key(), kdf, w, "correct horse");
        // The write goes to a clone, so the container that the iterator is walking stays
        // untouched. A wrap that was just read must be accepted back under its own key, and the
        // result must still serialise.
        auto copy = kdf.clone();
        if (!copy.set_wrap(it.key(), w)) std::abort();
        if (!copy.to_value()) std::abort();
    }
}

// Checks that a wrap which reads survives to_value and a second read with the same ciphertext and
// salt. The two exact-length decodes may fail freely, as their results are dropped.
void one_wrap(std::string_view text) {
    auto value = json::read(text);
    if (!value) return;
    auto wrap = vc::keyblock::Wrap::from_value(*value);
    if (!wrap) return;
    auto again = vc::keyblock::Wrap::from_value(wrap->to_value());
    if (!again || again->ct != wrap->ct || again->salt != wrap->salt) std::abort();
    (void)vc::wrap::decode_exact(wrap->salt, "wrap salt", 16);
    (void)vc::wrap::decode_exact(wrap->ct, "wrap ciphertext", 48);
}

void payloads(std::string_view text) {
    if (auto item = vc::wire::ItemPayload::decode(text)) {
        // Whatever decodes must decode again after encoding, with c and n unchanged; the type
        // passed to encode is fixed and not compared.
        auto again = vc::wire::ItemPayload::decode(item->encode("login"));
        if (!again || again->c != item->c || again->n != item->n) std::abort();
    }
    (void)vc::wire::parse_item_payload(text);
    // Unlike the item above, the second decode is run but its result is not checked.
    if (auto meta = vc::wire::MetaPayload::decode(text)) (void)vc::wire::MetaPayload::decode(meta->encode());
}

void envelope(std::string_view text) {
    // Only the first newline splits the input, so the data half may contain more of them. With
    // {"a":1}, a newline and {"b":2}, the cut is 7 and each half parses by itself.
    auto cut = text.find('\n');
    if (cut == std::string_view::npos) return;
    auto env = json::read(text.substr(0, cut));
    auto data = json::read(text.substr(cut + 1));
    if (!env || !data) return;
    auto out = vc::envelope::with_summary(*env, *data);
    // Any two readable JSON values must give an envelope that can be written out, even when
    // neither is an object.
    if (!json::write_compact(out)) std::abort();
    (void)vc::wire::pad_to_block(*data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A view into the fuzzer's buffer without a terminating NUL, so the readers must go by its
    // length.
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Byte 7 gives 3, which takes the default branch to envelope.
    switch (data[0] % 4) {
        case 0: key_block(text); break;
        case 1: one_wrap(text); break;
        case 2: payloads(text); break;
        default: envelope(text); break;
    }
    return 0;
}
