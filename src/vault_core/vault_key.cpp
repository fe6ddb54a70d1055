/*
 * Draws random bytes and recovery words, vets passphrases and times key derivation. Both
 * random_bytes forms end in common::random_fill, and the word generator takes four bytes per word
 * through them, so a failure there returns an error and no partial word list. kdf_ms_estimate
 * scales a probe time to other costs.
 */
#include "vault_core/vault_key.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "common/secret.hpp"
#include "vault_core/detail.hpp"
#include "vault_core/passphrase.hpp"
#include "vault_core/words.hpp"

namespace quorvy::vault_key {

namespace {
constexpr std::string_view kProbeSecret = "quorvy-vault-kdf-probe";
constexpr std::uint8_t kProbeSalt[16] = {0x51, 0x76, 0x2d, 0x70, 0x72, 0x6f, 0x62, 0x65,
                                         0x2d, 0x73, 0x61, 0x6c, 0x74, 0x2d, 0x30, 0x31};

std::uint32_t run_probe() {
  const auto start = std::chrono::steady_clock::now();
  auto kek = vault_core::kdf::derive_kek(vault_core::detail::as_bytes(kProbeSecret), kProbeSalt, kProbeParams);
  if (!kek) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // A run shorter than a millisecond is raised to 1, because 0 stands for a failed derivation and
  // makes kdf_ms_estimate return 0.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ms & 0xFFFFFFFFu));
}
}  // namespace

std::uint32_t probe_ms() {
  // Concurrent first callers wait for the one derivation; a failure's 0 is kept just as long as a
  // real time.
  static const std::uint32_t PROBE = run_probe();
  return PROBE;
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  if (auto r = common::random_fill(out); !r) return std::unexpected("OS RNG failed: " + r.error());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto r = random_bytes(std::span<std::uint8_t>(out)); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<std::string>, std::string> generate_recovery_words() {
  const auto& set = vault_core::words::word_set();
  // The set holds distinct words, so a line replaced by a duplicate lowers the count and is
  // refused.
  if (set.size() != 2048) return std::unexpected("bip39 wordlist corrupt (" + std::to_string(set.size()) + " words)");
  const auto& list = vault_core::words::word_list();
  std::vector<std::string> out;
  out.reserve(12);
  for (int i = 0; i < 12; ++i) {
    std::uint8_t raw[4];
    if (auto r = random_bytes(std::span<std::uint8_t>(raw)); !r) return std::unexpected(r.error());
    std::uint32_t n = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
    common::wipe(raw, sizeof raw);
    // 2048 divides 2^32, so with a list of that length each word answers to exactly 2097152 values
    // of n and the remainder favours none.
    if (n >= list.size()) n %= static_cast<std::uint32_t>(list.size());
    out.emplace_back(list[n]);
  }
  return out;
}

std::expected<void, std::string> validate_passphrase(std::string_view passphrase,
                                                     std::optional<std::string_view> email_local_part) {
  if (auto reason = vault_core::passphrase::weakness(passphrase, email_local_part)) {
    vault_core::detail::log().warn("vault: passphrase rejected ({})", *reason);
    return std::unexpected(std::string("passphrase_weak"));
  }
  return {};
}

std::uint32_t kdf_ms_estimate(std::uint32_t probe, std::uint32_t m_cost_kib, std::uint32_t t_cost) {
  if (probe == 0) return 0;
  // The two 32-bit costs are multiplied in 64 bits. With probe 50, 65536 KiB and t_cost 3, 196608
  // / 19456 is cut to 10 units, giving 500 ms.
  const std::uint64_t units = std::max<std::uint64_t>(1, std::uint64_t{m_cost_kib} * t_cost / 19456);
  const std::uint64_t ms = std::uint64_t{probe} * units;
  return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

}  // namespace quorvy::vault_key
