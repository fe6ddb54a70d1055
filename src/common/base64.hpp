#pragma once
// One strict Base64 (RFC 4648) for the whole program: the standard and the
// URL-safe alphabet, padded or unpadded, and a decoder that refuses every
// non-canonical text (stray padding, wrong length, non-zero trailing bits).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::common::base64 {

enum class Alphabet { standard, url_safe };
enum class Padding { required, forbidden };

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::standard,
                   Padding padding = Padding::required);
std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard,
                   Padding padding = Padding::required);

// Decodes canonical text only; the error says what is wrong and where.
std::expected<std::vector<std::uint8_t>, std::string> decode(
    std::string_view text, Alphabet alphabet = Alphabet::standard,
    Padding padding = Padding::required);

}  // namespace quorvy::common::base64
