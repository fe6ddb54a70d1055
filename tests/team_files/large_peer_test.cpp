// A large file up and down through the stand-in, byte-exact, in flat memory.
// (The 1 GiB run is in bench/team_files; this one keeps the test fast.)
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/resource.h>

#include "team_files/transfer_fixture.hpp"

namespace quorvy::testing {
namespace {

constexpr std::uint64_t kSize = 96ULL << 20;

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// SHA-256 of a file, read in 4 MiB blocks.
std::string digest_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(4 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(out), 32);
}

class Large : public StandInSuite<false> {};

TEST_F(Large, NinetySixMebibytesRoundTripByteExactInFlatMemory) {
    // Every mebibyte differs, so a misplaced chunk cannot go unnoticed.
    {
        std::ofstream out(work("big.bin"), std::ios::binary);
        Bytes block = random_bytes_of(1 << 20, 50);
        for (std::uint64_t mib = 0; mib < kSize >> 20; ++mib) {
            std::memcpy(block.data(), &mib, sizeof mib);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
    }
    const long before = peak_rss_kib();
    auto up = upload_bytes_from(work("big.bin"), "big.bin");
    ASSERT_EQ(up.stored_bytes, *team_files::crypto::cipher_len(kSize, 1 << 20));
    auto down = tr::download::download_version(api(), up.version_id, work("back.bin"), fast_control());
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_EQ(down->size, kSize);
    // Buffers are a few part and chunk sizes, whatever the file's size (the
    // test runs with a small sanitizer quarantine, so freed buffers do not count).
    EXPECT_LT(peak_rss_kib() - before, 48L * 1024);
    EXPECT_EQ(digest_of(work("back.bin")), digest_of(work("big.bin")));
}

}  // namespace
}  // namespace quorvy::testing
