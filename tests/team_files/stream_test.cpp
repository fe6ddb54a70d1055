// The encrypted stream: layout, chunk rules, refusals and tampering.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "team_files/stream_support.hpp"

namespace quorvy::testing {
namespace {

using tf::crypto::CryptoError;
using Kind = CryptoError::Kind;

const Bytes kCtx = tf::crypto::file_context("team-1", "node-1", "ver-1");

TEST(TeamFileStream, EmptyFileIsFortyOneBytesAndMacsTheEmptyString) {
    auto key = test_key();
    auto s = seal({}, 64, key, kCtx);
    EXPECT_EQ(s.stream.size(), 41u);
    EXPECT_EQ(s.chunks, 1u);
    Bytes plain;
    auto r = open_stream(s.stream, key, kCtx, plain, s.mac);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(r->chunks, 1u);
    // The MAC is HMAC-SHA256 of nothing under the derived MAC key.
    auto keys = key.derive();
    std::uint8_t expect[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), keys.mac_key.data(), 32, nullptr, 0, expect, &len);
    EXPECT_TRUE(std::equal(expect, expect + 32, s.mac.begin()));
}

TEST(TeamFileStream, RoundTripsAtChunkBoundariesAndAnySplit) {
    auto key = test_key();
    struct Case {
        std::size_t len;
        std::uint32_t chunk;
        std::uint64_t chunks;
    };
    for (Case c : {Case{1, 64, 1}, Case{64, 64, 1}, Case{65, 64, 2}, Case{3 * 64, 64, 3}, Case{1000, 100, 10},
                   Case{1'048'576, 1'048'576, 1}}) {
        auto plain = random_bytes_of(c.len, static_cast<unsigned>(c.len));
        auto s = seal(plain, c.chunk, key, kCtx);
        EXPECT_EQ(s.chunks, c.chunks) << c.len;
        EXPECT_EQ(s.stream.size(), *tf::crypto::cipher_len(c.len, c.chunk)) << c.len;
        for (auto pieces : std::vector<std::vector<std::size_t>>{{c.len < 4096 ? 1u : 4093u}, {7, 300, 13}, {1 << 20}, {25, 80}}) {
            Bytes out;
            auto r = open_stream(s.stream, key, kCtx, out, s.mac, pieces);
            ASSERT_TRUE(r) << c.len << ": " << r.error().message();
            EXPECT_EQ(out, plain);
            EXPECT_EQ(r->mac, s.mac);
        }
    }
    EXPECT_EQ(*tf::crypto::cipher_len(1'048'576, 1'048'576), 1'048'617u);
}

TEST(TeamFileStream, StreamsWithoutTheLengthEndAtTheFinalMark) {
    auto key = test_key();
    for (std::size_t len : {0u, 64u, 200u}) {
        auto plain = random_bytes_of(len);
        auto s = seal(plain, 64, key, kCtx, false);
        EXPECT_EQ(s.stream[5], 0);
        Bytes out;
        auto r = open_stream(s.stream, key, kCtx, out, s.mac, {5});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(out, plain);
        EXPECT_FALSE(r->header.plaintext_len);
        // Cut after a whole chunk: truncated, not an authentication failure.
        if (len == 200) {
            Bytes cut(s.stream.begin(), s.stream.begin() + 25 + 2 * 80);
            auto t = open_stream(cut, key, kCtx, out);
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().message(), "team file is truncated");
        }
    }
}

Bytes with_header(Bytes stream, std::size_t at, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    return stream;
}

TEST(TeamFileStream, HeaderRefusalsInOrder) {
    auto key = test_key();
    const auto good = seal(random_bytes_of(100), 64, key, kCtx).stream;
    struct Case {
        std::size_t at;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, {'Q', 'R', 'V', 'G'}, "team file header is invalid: wrong magic"},
        {4, {2}, "team file format version 2 is not supported"},
        {5, {2}, "team file header is invalid: unknown flags"},
        {5, {0}, "team file header is invalid: length set without its flag"},
        {6, {0, 0, 0, 63}, "team file header is invalid: chunk size out of range"},
        {6, {1, 0, 0, 1}, "team file header is invalid: chunk size out of range"},
        {6, {0, 0, 0, 0}, "team file header is invalid: chunk size out of range"},
        {17, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "team file has too many chunks"},
    };
    for (const auto& c : cases) {
        Bytes out;
        auto r = open_stream(with_header(good, c.at, c.bytes), key, kCtx, out);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_TRUE(out.empty());
    }
    // The bounds themselves are accepted.
    for (std::uint32_t chunk : {64u, 16'777'216u}) {
        auto s = seal(random_bytes_of(10), chunk, key, kCtx);
        Bytes out;
        EXPECT_TRUE(open_stream(s.stream, key, kCtx, out)) << chunk;
    }
}

TEST(TeamFileStream, TamperingFailsAuthenticationOfTheAffectedChunk) {
    auto key = test_key();
    auto plain = random_bytes_of(64 * 3);
    auto s = seal(plain, 64, key, kCtx);
    auto message = [&](const Bytes& stream, const Bytes& ctx) {
        Bytes out;
        auto r = open_stream(stream, key, ctx, out);
        return r ? std::string("ok") : r.error().message();
    };
    auto flipped = [&](std::size_t at) {
        Bytes t = s.stream;
        t[at] ^= 1;
        return t;
    };
    EXPECT_EQ(message(flipped(12), kCtx), "team file chunk 0 failed authentication");  // nonce prefix
    EXPECT_EQ(message(flipped(25 + 80 + 3), kCtx), "team file chunk 1 failed authentication");
    EXPECT_EQ(message(s.stream, tf::crypto::file_context("team-2", "node-1", "ver-1")),
              "team file chunk 0 failed authentication");
    EXPECT_EQ(message(s.stream, tf::crypto::file_context("team-1", "node-1", "ver-2")),
              "team file chunk 0 failed authentication");
    Bytes swapped = s.stream;
    std::swap_ranges(swapped.begin() + 25, swapped.begin() + 105, swapped.begin() + 105);
    EXPECT_EQ(message(swapped, kCtx), "team file chunk 0 failed authentication");
    // Another allowed length: the length rules refuse the stream first.
    EXPECT_EQ(message(with_header(s.stream, 17, {0, 0, 0, 0, 0, 0, 0, 64 * 3 - 1}), kCtx),
              "team file has data after its final chunk");
    EXPECT_EQ(message(with_header(s.stream, 17, {0, 0, 0, 0, 0, 0, 0, 64 * 3 + 1}), kCtx),
              "team file chunk 0 failed authentication");
}

TEST(TeamFileStream, TruncationTrailingDataAndMacMismatch) {
    auto key = test_key();
    auto plain = random_bytes_of(64 * 2 + 10);
    auto s = seal(plain, 64, key, kCtx);
    Bytes out;
    // With the length present the shortfall is found before any opening.
    Bytes cut(s.stream.begin(), s.stream.begin() + 25 + 80);
    auto r = open_stream(cut, key, kCtx, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Truncated);
    EXPECT_TRUE(out.empty());
    // Only plaintext of chunks that authenticated reaches the writer.
    Bytes bad = s.stream;
    bad[25 + 80 + 3] ^= 1;
    r = open_stream(bad, key, kCtx, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "team file chunk 1 failed authentication");
    EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 64));

    // One byte more is refused as soon as it arrives.
    {
        VecWriter w;
        tf::stream::DecryptWriter dec(w, key, kCtx);
        ASSERT_TRUE(dec.push(s.stream));
        std::uint8_t extra = 0;
        auto e = dec.push(std::span<const std::uint8_t>(&extra, 1));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), "team file has data after its final chunk");
        EXPECT_EQ(dec.push(s.stream).error().kind, Kind::Finished);
        EXPECT_EQ(dec.finish(std::nullopt).error().kind, Kind::Finished);
    }
    // A wrong MAC fails only at the end, after every byte was written.
    auto other = s.mac;
    other[0] ^= 1;
    auto m = open_stream(s.stream, key, kCtx, out, other);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "team file content does not match its content_mac");
    EXPECT_EQ(out, plain);
    // An incomplete header.
    auto h = open_stream(Bytes(s.stream.begin(), s.stream.begin() + 24), key, kCtx, out);
    EXPECT_EQ(h.error().kind, Kind::Truncated);
}

TEST(TeamFileStream, EncryptorRefusesMoreOrLessThanAnnounced) {
    auto key = test_key();
    tf::crypto::StreamHeader h;
    h.plaintext_len = 10;
    h.chunk_size = 64;
    {
        VecWriter sink;
        auto enc = tf::stream::EncryptWriter::create(sink, key, h, kCtx);
        ASSERT_TRUE(enc);
        EXPECT_EQ(sink.data.size(), 25u);
        auto more = enc->push(random_bytes_of(11));
        EXPECT_EQ(more.error().message(), "team file length mismatch: more plaintext than the header announced");
        EXPECT_EQ(enc->push(random_bytes_of(1)).error().kind, Kind::Finished);
    }
    {
        VecWriter sink;
        auto enc = tf::stream::EncryptWriter::create(sink, key, h, kCtx);
        ASSERT_TRUE(enc->push(random_bytes_of(9)));
        EXPECT_EQ(enc->finish().error().message(), "team file length mismatch: less plaintext than the header announced");
    }
    // A sink failure ends the stream with it.
    struct Failing : tf::stream::Writer {
        std::expected<void, tf::crypto::IoError> write(std::span<const std::uint8_t>) override {
            return std::unexpected(tf::crypto::IoError::other("disk full"));
        }
    } failing;
    auto enc = tf::stream::EncryptWriter::create(failing, key, h, kCtx);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message(), "team file i/o: disk full");
}

TEST(TeamFileStream, ChunkRules) {
    auto keys = test_key().derive();
    tf::crypto::StreamHeader h;
    h.plaintext_len = 100;
    h.chunk_size = 64;
    auto cipher = tf::crypto::ChunkCipher::from_aead(std::move(keys.stream), h, kCtx);
    struct Case {
        std::uint64_t index;
        bool last;
        std::size_t size;
        std::string message;
    };
    const std::vector<Case> cases = {
        {4'294'967'296ULL, true, 1, "team file has too many chunks"},
        {0, false, 65, "team file length mismatch: chunk larger than the chunk size"},
        {1, true, 0, "team file length mismatch: empty final chunk after data"},
        {0, false, 10, "team file length mismatch: short chunk before the final one"},
        {0, true, 64, "team file length mismatch: final flag disagrees with the header length"},
        {2, true, 4, "team file length mismatch: final flag disagrees with the header length"},
        {1, true, 35, "team file length mismatch: final chunk disagrees with the header length"},
    };
    for (const auto& c : cases) {
        Bytes buf(c.size, 0);
        auto r = cipher.seal_in_place(c.index, c.last, buf);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    Bytes tiny(15, 0);
    EXPECT_EQ(cipher.open_in_place(0, false, tiny).error().message(), "team file chunk 0 failed authentication");
    tiny.assign(15, 0);
    EXPECT_EQ(cipher.open_in_place(1, true, tiny).error().kind, Kind::Truncated);
    EXPECT_TRUE(tiny.empty());
}

TEST(TeamFileStream, FileKeyFieldAndFingerprints) {
    std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    auto key = tf::crypto::file_key_from_text(good);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bytes()[31], 31);
    EXPECT_EQ(good, std::string(good.size(), '\0'));  // wiped
    for (auto [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "file_key is not 32 bytes"},
             {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "file_key is not base64"},
             {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", "file_key is not base64"},
             {"not base64!", "file_key is not base64"}}) {
        auto r = tf::crypto::file_key_from_text(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message);
    }
    EXPECT_EQ(tf::crypto::key_fingerprint(test_key(1)), tf::crypto::key_fingerprint(test_key(1)));
    EXPECT_NE(tf::crypto::key_fingerprint(test_key(1)), tf::crypto::key_fingerprint(test_key(2)));
    // The file context layout.
    EXPECT_EQ(tf::crypto::file_context("t", "nn", ""), (Bytes{0, 0, 0, 1, 't', 0, 0, 0, 2, 'n', 'n', 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quorvy::testing
