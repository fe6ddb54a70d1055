#include "common/base64.hpp"

#include <array>
#include <cstring>

namespace quorvy::common::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using ReverseTable = std::array<std::int8_t, 256>;

constexpr ReverseTable make_reverse(std::string_view alphabet) {
  ReverseTable table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr ReverseTable kStandardReverse = make_reverse(kStandard);
constexpr ReverseTable kUrlSafeReverse = make_reverse(kUrlSafe);

// Two output characters for each 12 bits: half the lookups of one per 6 bits.
using PairTable = std::array<char, 4096 * 2>;

constexpr PairTable make_pairs(std::string_view alphabet) {
  PairTable table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table[2 * i] = alphabet[i >> 6];
    table[2 * i + 1] = alphabet[i & 63];
  }
  return table;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlSafePairs = make_pairs(kUrlSafe);

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding) {
  const char* chars = alphabet == Alphabet::standard ? kStandard.data() : kUrlSafe.data();
  const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  std::size_t length = whole * 4;
  if (rest) length += padding == Padding::required ? 4 : rest + 1;
  std::string out(length, '=');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  const char* pairs = alphabet == Alphabet::standard ? kStandardPairs.data() : kUrlSafePairs.data();
  for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(o, pairs + 2 * (n >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (n & 4095), 2);
  }
  if (rest) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    o[0] = chars[(n >> 18) & 63];
    o[1] = chars[(n >> 12) & 63];
    if (rest == 2) o[2] = chars[(n >> 6) & 63];
  }
  return out;
}

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                alphabet, padding);
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text,
                                                             Alphabet alphabet, Padding padding) {
  const ReverseTable& rev = alphabet == Alphabet::standard ? kStandardReverse : kUrlSafeReverse;
  std::size_t body = text.size();
  std::size_t pads = 0;
  if (padding == Padding::required) {
    if (text.size() % 4 != 0) return std::unexpected("invalid length " + std::to_string(text.size()));
    while (pads < 2 && body > 0 && text[body - 1] == '=') {
      --body;
      ++pads;
    }
  } else if (text.size() % 4 == 1) {
    return std::unexpected("invalid length " + std::to_string(text.size()));
  }
  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const char c = text[i];
    const std::int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) {
      if (c == '=') return std::unexpected("invalid padding at offset " + std::to_string(i));
      return std::unexpected("invalid character at offset " + std::to_string(i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero; otherwise two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(std::string("non-zero trailing bits"));
  if (padding == Padding::required) {
    const std::size_t rest = body % 4;
    if ((rest == 0 && pads != 0) || (rest == 2 && pads != 2) || (rest == 3 && pads != 1) ||
        rest == 1)
      return std::unexpected(std::string("invalid padding"));
  }
  return out;
}

}  // namespace quorvy::common::base64
