// Argon2id derivation, its parameter checks, the probe and random bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <unistd.h>

#include "support.hpp"

using namespace quorvy::vault_core;
namespace vault_key = quorvy::vault_key;
using namespace quorvy::vault_core::test;

namespace {

// Writes two lowercase digits per byte, high half first, so 0x0a becomes "0a". The text must match
// the raw output of the argon2 program digit for digit, because the two strings are compared
// directly.
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// Debian's argon2 program, raw hex output.
std::string argon2_cli(std::string_view secret, std::string_view salt, const KdfParams& p) {
  // mkstemp replaces the X's in place, so this has to be a writable array, and the final name is
  // reused for the shell command and for the removal.
  char path[] = "/tmp/quorvy-argon2-XXXXXX";
  const int fd = mkstemp(path);
  // An empty result cannot equal the 64 digits of a 32-byte key, so a failed setup shows up as a
  // test failure, not as a match.
  if (fd < 0) return {};
  (void)!write(fd, secret.data(), secret.size());
  close(fd);
  // The secret goes in through stdin, so its bytes need no shell quoting. The salt stands inside
  // single quotes and must not contain one itself.
  const std::string cmd = "argon2 '" + std::string(salt) + "' -id -t " + std::to_string(p.t_cost) + " -k " +
                          std::to_string(p.m_cost_kib) + " -p " + std::to_string(p.p_cost) + " -l 32 -r < " + path;
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  // pclose has waited for the command by now, so nothing still reads the file.
  std::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(DeriveKek, MatchesTheArgon2Program) {
  if (std::system("command -v argon2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "argon2 program not installed";
  // Each case meets Argon2's floor of 8 KiB per lane; the last sits exactly on it, with 32 KiB for
  // 4 lanes. The second secret holds a two-byte UTF-8 letter.
  const std::pair<std::string_view, KdfParams> cases[] = {
      {"correct horse battery", {8, 1, 1}}, {"p\xc3\xa4ss", {64, 3, 2}}, {"x", {32, 2, 4}}};
  const std::string salt = "0123456789abcdef";
  for (const auto& [secret, params] : cases) {
    auto kek = kdf::derive_kek(bytes(secret), bytes(salt), params);
    ASSERT_TRUE(kek) << kek.error().text();
    EXPECT_EQ(hex(kek->span()), argon2_cli(secret, salt, params)) << secret;
  }
}

TEST(DeriveKek, RefusesCostsBeforeAnyWork) {
  // Fields are memory in KiB, passes, lanes. 7 is below 8 for one lane and 15 below 16 for two;
  // then come zero passes and zero lanes. The last has one lane more than Argon2's limit of 2^24 -
  // 1, and would ask for about 4 TiB if it got as far as allocating.
  const std::pair<KdfParams, std::string_view> refused[] = {
      {{7, 1, 1}, "argon2 params invalid: "}, {{15, 1, 2}, "argon2 params invalid: "},
      {{8, 0, 1}, "argon2 params invalid: "}, {{8, 1, 0}, "argon2 params invalid: "},
      {{0xFFFFFFFF, 1, 16777216}, "argon2 params invalid: "}};
  for (const auto& [params, prefix] : refused) {
    auto kek = kdf::derive_kek(bytes("s"), bytes("0123456789abcdef"), params);
    ASSERT_FALSE(kek);
    EXPECT_EQ(kek.error().kind(), WrapError::Kind::Unsupported);
    EXPECT_TRUE(kek.error().text().starts_with(prefix)) << kek.error().text();
    EXPECT_EQ(kek.error().to_unlock_token(), "vault_kdf_unsupported");
  }
  // The smallest accepted memory for one lane and for two, right next to the refused 7 and 15.
  EXPECT_TRUE(kdf::derive_kek(bytes("s"), bytes("0123456789abcdef"), {8, 1, 1}));
  EXPECT_TRUE(kdf::derive_kek(bytes("s"), bytes("0123456789abcdef"), {16, 1, 2}));

  // A four-byte salt passes the cost check and fails in the derivation itself, hence the different
  // message prefix. Argon2 wants at least 8 bytes.
  auto short_salt = kdf::derive_kek(bytes("s"), bytes("abcd"), {8, 1, 1});
  ASSERT_FALSE(short_salt);
  EXPECT_TRUE(short_salt.error().text().starts_with("argon2 derive failed: ")) << short_salt.error().text();
}

TEST(DeriveKek, EveryInputChangesTheKey) {
  const auto salt = bytes("0123456789abcdef");
  const auto base = kdf::derive_kek(bytes("secret"), salt, kCheap).value();
  EXPECT_EQ(base.view(), kdf::derive_kek(bytes("secret"), salt, kCheap).value().view());
  EXPECT_NE(base.view(), kdf::derive_kek(bytes("secreu"), salt, kCheap).value().view());
  EXPECT_NE(base.view(), kdf::derive_kek(bytes("secret"), bytes("1123456789abcdef"), kCheap).value().view());
  EXPECT_NE(base.view(), kdf::derive_kek(bytes("secret"), salt, {16, 1, 1}).value().view());
  EXPECT_NE(base.view(), kdf::derive_kek(bytes("secret"), salt, {8, 2, 1}).value().view());
  // Two lanes need at least 16 KiB, so this case cannot be written with 8.
  EXPECT_NE(base.view(), kdf::derive_kek(bytes("secret"), salt, {16, 1, 2}).value().view());
}

// The one test that runs a derivation at a real cost.
TEST(Probe, RunsOnceAndIsSharedByConcurrentCallers) {
  // Sized before any thread starts and not resized later, so each thread can write its own element
  // without a lock.
  std::vector<std::uint32_t> seen(6);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing i while the threads run.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = vault_key::probe_ms(); });
  // All joins must come before the reads below; they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  // A probe of 0 would turn every estimate into 0, as the next test's first check shows.
  EXPECT_GE(seen[0], 1u);
  for (auto v : seen) EXPECT_EQ(v, seen[0]);
  EXPECT_EQ(vault_key::probe_ms(), seen[0]);
}

TEST(Probe, EstimateScalesByProbeUnits) {
  EXPECT_EQ(vault_key::kdf_ms_estimate(0, 65536, 3), 0u);
  // 8 * 1 / 19456 is 0 in integer division, yet the estimate is the full probe time: the factor
  // does not drop below 1.
  EXPECT_EQ(vault_key::kdf_ms_estimate(20, 8, 1), 20u);
  // 65536 * 3 / 19456 rounds down to 10, so the result is 200.
  EXPECT_EQ(vault_key::kdf_ms_estimate(20, 65536, 3), 20u * (65536u * 3 / 19456));
  // The factor is 323 here, and 4000000000 * 323 does not fit in 32 bits. The estimate stops at
  // the maximum and does not wrap round to a small number.
  EXPECT_EQ(vault_key::kdf_ms_estimate(4000000000u, 262144, 24), 0xFFFFFFFFu);
}

TEST(RandomBytes, GivesTheAskedLength) {
  auto salt = vault_key::random_bytes(16);
  auto nonce = vault_key::random_bytes(12);
  ASSERT_TRUE(salt && nonce);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(nonce->size(), 12u);
  // Two draws of 16 random bytes coincide with a chance of 1 in 2^128, so equality means the
  // source repeats itself.
  EXPECT_NE(*salt, *vault_key::random_bytes(16));
}

TEST(KdfParams, SidecarJsonRoundTrip) {
  const KdfParams p{65536, 3, 1};
  EXPECT_EQ(compact(kdf::to_json(p)), R"({"m_cost_kib":65536,"t_cost":3,"p_cost":1})");
  EXPECT_EQ(kdf::params_from_json(kdf::to_json(p)).value(), p);
  // The sidecar uses snake_case names. The camelCase spelling belongs to the wraps inside a key
  // block, and the two readers are not interchangeable.
  EXPECT_FALSE(kdf::params_from_json(parse(R"({"mCostKib":65536,"tCost":3,"pCost":1})")));
}
