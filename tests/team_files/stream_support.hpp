#pragma once
// Small helpers for stream tests: a writer into memory and whole-buffer
// encryption and decryption.
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "team_files/stream.hpp"

namespace quorvy::testing {

namespace tf = team_files;
using Bytes = std::vector<std::uint8_t>;

struct VecWriter : tf::stream::Writer {
    Bytes data;
    std::expected<void, tf::crypto::IoError> write(std::span<const std::uint8_t> b) override {
        data.insert(data.end(), b.begin(), b.end());
        return {};
    }
};

inline Bytes random_bytes_of(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

inline tf::crypto::FileKey test_key(unsigned seed = 7) {
    auto b = random_bytes_of(32, seed);
    return *tf::crypto::FileKey::from(b);
}

struct Sealed {
    Bytes stream;
    tf::crypto::Mac mac{};
    std::uint64_t chunks = 0;
};

inline Sealed seal(const Bytes& plain, std::uint32_t chunk, const tf::crypto::FileKey& key, const Bytes& ctx,
                   bool with_length = true) {
    VecWriter sink;
    tf::crypto::StreamHeader h;
    if (with_length) h.plaintext_len = plain.size();
    h.chunk_size = chunk;
    h.nonce_prefix = {1, 2, 3, 4, 5, 6, 7};
    auto enc = tf::stream::EncryptWriter::create(sink, key, h, ctx);
    if (!enc) throw std::runtime_error(enc.error().message());
    if (auto ok = enc->push(plain); !ok) throw std::runtime_error(ok.error().message());
    auto done = enc->finish();
    if (!done) throw std::runtime_error(done.error().message());
    return {std::move(sink.data), done->mac, done->chunks};
}

// Feeds the stream in the given piece sizes (cycled), then finishes.
inline std::expected<tf::stream::StreamSummary, tf::crypto::CryptoError> open_stream(
    const Bytes& stream, const tf::crypto::FileKey& key, const Bytes& ctx, Bytes& plain,
    const std::optional<tf::crypto::Mac>& mac = std::nullopt, std::vector<std::size_t> pieces = {4096}) {
    VecWriter out;
    tf::stream::DecryptWriter dec(out, key, ctx);
    std::size_t at = 0, k = 0;
    while (at < stream.size()) {
        const std::size_t n = std::min(pieces[k++ % pieces.size()], stream.size() - at);
        if (auto ok = dec.push(std::span<const std::uint8_t>(stream.data() + at, n)); !ok) {
            plain = std::move(out.data);
            return std::unexpected(ok.error());
        }
        at += n;
    }
    auto r = dec.finish(mac);
    plain = std::move(out.data);
    return r;
}

}  // namespace quorvy::testing
