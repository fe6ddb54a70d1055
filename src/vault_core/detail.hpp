#pragma once
// Internal helpers of the vault core; not part of its interface.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/text.hpp"

namespace spdlog { class logger; }

namespace quorvy::vault_core::detail {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

spdlog::logger& log();

// Domain-separated input: parts joined by 0x1F, nothing escaped.
Bytes sep_join(std::initializer_list<std::string_view> parts);

// Ids enter associated data unescaped, so the separator byte is refused.
std::expected<void, std::string> check_id(std::string_view id, std::string_view what);

// AES-256-GCM. Seal returns ciphertext || tag.
std::expected<Bytes, std::string> gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
enum class GcmOpenError { key_length, failed };
struct GcmFailure {
  GcmOpenError kind;
  std::string message;
};
std::expected<common::SecretBytes, GcmFailure> gcm_open(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::span<const std::uint8_t> aad,
                                                        std::span<const std::uint8_t> sealed);
std::string key_length_message(std::size_t got);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// UTF-8 decoding; invalid bytes decode as U+FFFD, one byte at a time.
std::vector<char32_t> code_points(std::string_view text);
using common::append_utf8;
// The 25 characters with the White_Space property.
bool is_white_space(char32_t cp);
std::string trim_white_space(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);

// A JSON string member, quoted and escaped as the compact writer writes it.
std::string quoted(std::string_view text);

}  // namespace quorvy::vault_core::detail
