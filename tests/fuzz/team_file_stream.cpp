// The team-file decryptor fed in random splits: raw inputs as streams, and
// valid streams of the input's plaintext with one damage applied, which must
// then fail (or, undamaged, give the plaintext back).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "team_files/stream.hpp"

namespace tf = quorvy::team_files;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Collects the output in memory. Its write never returns an error, so a failure reported by the
// encryptor or decryptor comes from the stream code and not from the destination.
struct Sink : tf::stream::Writer {
    Bytes data;
    std::expected<void, tf::crypto::IoError> write(std::span<const std::uint8_t> b) override {
        data.insert(data.end(), b.begin(), b.end());
        return {};
    }
};

// One fixed key for both directions, built on first use. The bytes run 1, 8, 15 up to 218, so the
// cast loses nothing.
const tf::crypto::FileKey& key() {
    static const tf::crypto::FileKey k = [] {
        std::uint8_t b[32];
        for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return tf::crypto::FileKey(std::span<const std::uint8_t, 32>(b, 32));
    }();
    return k;
}

// Encryption and decryption must be given the same context, or the undamaged case could not return
// its plaintext.
const Bytes& context() {
    static const Bytes c = tf::crypto::file_context("team", "node", "version");
    return c;
}

// Decrypts in pieces whose sizes come from the split bytes (cycled).
std::expected<tf::stream::StreamSummary, tf::crypto::CryptoError> decrypt(const Bytes& stream, const std::uint8_t* splits,
                                                                           std::size_t nsplits, Bytes& out) {
    Sink sink;
    tf::stream::DecryptWriter dec(sink, key(), context());
    std::size_t at = 0, k = 0;
    while (at < stream.size()) {
        // The + 1 keeps a zero split byte from stalling the loop. Split bytes 0 and 2 give pieces
        // of 1, 7, 1, 7 and so on; with no split bytes the whole stream goes in at once.
        std::size_t n = nsplits ? static_cast<std::size_t>(splits[k++ % nsplits]) * 3 + 1 : stream.size();
        n = std::min(n, stream.size() - at);
        if (auto ok = dec.push(std::span<const std::uint8_t>(stream.data() + at, n)); !ok) {
            // The output gathered so far is handed over on failure too, and finish is not called
            // after a refused push.
            out = std::move(sink.data);
            return std::unexpected(ok.error());
        }
        at += n;
    }
    // The end of the stream is judged only here, so a truncated stream whose pieces were all taken
    // can still be refused. An empty stream comes straight here.
    auto r = dec.finish(std::nullopt);
    out = std::move(sink.data);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t nsplits = data[1] % 8;
    const std::uint8_t* splits = data + 2;
    // Four bytes must follow the split bytes, for chunk size, length flag, damage and position: 7
    // split bytes need at least 13 bytes of input.
    if (size < 2 + nsplits + 4) return 0;
    const std::uint8_t* rest = data + 2 + nsplits;
    const std::size_t rest_len = size - 2 - nsplits;

    Bytes out;
    if (mode % 2 == 0) {
        // The input itself as a stream.
        Bytes stream(rest, rest + rest_len);
        (void)decrypt(stream, splits, nsplits, out);
        return 0;
    }
    // A valid stream of the input's plaintext, then one damage.
    const std::uint32_t chunk = 64 + rest[0] % 200;
    const bool with_length = rest[1] & 1;
    const std::uint8_t damage = rest[2] % 5;
    const std::size_t where = rest[3];
    Bytes plain(rest + 4, rest + rest_len);
    Sink sink;
    tf::crypto::StreamHeader h;
    // Left unset otherwise, so headers with and without a length are both exercised.
    if (with_length) h.plaintext_len = plain.size();
    h.chunk_size = chunk;
    auto enc = tf::stream::EncryptWriter::create(sink, key(), h, context());
    if (!enc || !enc->push(plain) || !enc->finish()) std::abort();
    Bytes stream = std::move(sink.data);
    switch (damage) {
        case 0: break;
        // Flipping one bit always changes the byte, so this damage is never a no-op.
        case 1: stream[where % stream.size()] ^= 0x20; break;
        // Cuts at least one byte and leaves at least one: for 100 bytes, where 0 leaves 99 and
        // where 98 leaves 1.
        case 2: stream.resize(stream.size() - 1 - where % (stream.size() - 1)); break;
        case 3: stream.push_back(static_cast<std::uint8_t>(where)); break;
        // The position runs from 25 to the end inclusive: for 100 bytes, where 75 inserts at 100,
        // which appends.
        case 4: stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(25 + where % (stream.size() - 24)), 0); break;
    }
    auto r = decrypt(stream, splits, nsplits, out);
    if (damage == 0 && (!r || out != plain)) std::abort();
    if (damage != 0 && r) std::abort();
    return 0;
}
