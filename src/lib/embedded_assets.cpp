/*
 * Serves the front end from a table compiled into the program. Lookups hash the key to a slot and
 * unpack the Brotli data on each call, so nothing unpacked is kept.
 */
#include <brotli/decode.h>

#include "asset_table.hpp"
#include "lib/context.hpp"

namespace quorvy::lib {

namespace {
class EmbeddedAssets final : public framework::AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        const auto& t = frontend::asset_table();
        if (t.slot_count == 0 || t.count == 0) return std::nullopt;
        // The mask works as a modulo only if slot_count is a power of two: with 8 slots it keeps
        // the low three bits.
        auto slot = frontend::asset_hash(key, t.seed) & (t.slot_count - 1);
        auto idx = t.slots[slot];
        if (idx < 0) return std::nullopt;
        const auto& e = t.entries[idx];
        // An unknown key can land on a used slot, so the text decides. There is no further
        // probing.
        if (e.key != key) return std::nullopt;
        return decompress(e.data, e.size);
    }

    // Yields the data still compressed, as views into the table.
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override {
        const auto& t = frontend::asset_table();
        std::vector<std::pair<std::string_view, std::string_view>> out;
        for (size_t i = 0; i < t.count; ++i)
            out.emplace_back(t.entries[i].key,
                             std::string_view(reinterpret_cast<const char*>(t.entries[i].data), t.entries[i].size));
        return out;
    }

    std::vector<std::string> hashes(std::string_view) const override { return {}; }

private:
    static std::optional<std::string> decompress(const unsigned char* data, size_t size) {
        BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!s) return std::nullopt;
        std::string out;
        const uint8_t* next_in = data;
        size_t avail_in = size;
        BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        uint8_t buf[65536];
        // A 100000-byte asset takes two rounds, 65536 and 34464 bytes. Truncated input ends the
        // loop and gives no result.
        while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            uint8_t* next_out = buf;
            size_t avail_out = sizeof buf;
            r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
        }
        BrotliDecoderDestroyInstance(s);
        if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return out;
    }
};
}  // namespace

// Built on first use and kept until exit, so the context's pointer stays valid.
const framework::AssetSource& embedded_assets() {
    static const EmbeddedAssets assets;
    return assets;
}

}  // namespace quorvy::lib
