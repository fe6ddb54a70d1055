#include "common/base64.hpp"

#include <array>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVY_BASE64_AVX2 1
#endif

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

// Four characters to three bytes with four lookups: each table holds the
// character's six bits already in place, and kBad in every refused entry.
constexpr std::uint32_t kBad = 0x80000000u;
using QuadTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr QuadTables make_quads(const ReverseTable& reverse) {
  QuadTables tables{};
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t c = 0; c < 256; ++c)
      tables[k][c] = reverse[c] < 0 ? kBad : static_cast<std::uint32_t>(reverse[c]) << (18 - 6 * k);
  return tables;
}

constexpr QuadTables kStandardQuads = make_quads(kStandardReverse);
constexpr QuadTables kUrlSafeQuads = make_quads(kUrlSafeReverse);

#ifdef QUORVY_BASE64_AVX2
// 24 bytes to 32 characters per round, two 12-byte groups per 128-bit lane.
// Reads are 32 bytes wide at an offset of -4 (the first round shifts instead),
// so the input must hold 4 bytes past the last round. Returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t size, char* out,
                                                          Alphabet alphabet) {
  if (size < 32) return 0;
  const std::size_t rounds = (size - 4) / 24;
  const __m256i shuffle = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                          14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  // Offsets from six-bit values to characters, by range: A-Z, a-z, 0-9, then the two last characters.
  const char c62 = alphabet == Alphabet::standard ? '+' : '-', c63 = alphabet == Alphabet::standard ? '/' : '_';
  const auto off62 = static_cast<char>(c62 - 62), off63 = static_cast<char>(c63 - 63);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, off62, off63, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, off62, off63, 0, 0);
  const std::uint8_t* s = in;
  for (std::size_t r = 0; r < rounds; ++r) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    if (r == 0) {
      v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
      s += 20;
    } else {
      s += 24;
    }
    // Each 32-bit word gets three input bytes, then the four six-bit fields
    // move into the low six bits of its four bytes.
    v = _mm256_shuffle_epi8(v, shuffle);
    const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)),
                                          _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(hi, lo);
    __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    out += 32;
  }
  return rounds * 24;
}

// 32 characters to 24 bytes per round, while a 32-byte store still fits in
// out. Returns the characters consumed, or none when one is not in the alphabet.
__attribute__((target("avx2"))) std::optional<std::size_t> decode_avx2(const char* in, std::size_t chars,
                                                                         std::uint8_t* out, std::size_t room,
                                                                         Alphabet alphabet) {
  const char c62 = alphabet == Alphabet::standard ? '+' : '-', c63 = alphabet == Alphabet::standard ? '/' : '_';
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= chars && i / 4 * 3 + 32 <= room; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // Bytes from 0x80 up are negative here and fall in no range.
    const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('A' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), v));
    const __m256i lower = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('a' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('z' + 1), v));
    const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v));
    const __m256i is62 = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c62));
    const __m256i is63 = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c63));
    const __m256i known =
        _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(is62, is63)));
    if (_mm256_movemask_epi8(known) != -1) return std::nullopt;
    __m256i delta = _mm256_and_si256(upper, _mm256_set1_epi8(-'A'));
    delta = _mm256_or_si256(delta, _mm256_and_si256(lower, _mm256_set1_epi8(static_cast<char>(26 - 'a'))));
    delta = _mm256_or_si256(delta, _mm256_and_si256(digit, _mm256_set1_epi8(static_cast<char>(52 - '0'))));
    delta = _mm256_or_si256(delta, _mm256_and_si256(is62, _mm256_set1_epi8(static_cast<char>(62 - c62))));
    delta = _mm256_or_si256(delta, _mm256_and_si256(is63, _mm256_set1_epi8(static_cast<char>(63 - c63))));
    const __m256i six = _mm256_add_epi8(v, delta);
    // Pairs of six bits to twelve, pairs of twelve to the 24 bits of each group,
    // then the three bytes of each group in order and the two lanes joined.
    const __m256i twelve = _mm256_maddubs_epi16(six, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack),
                                                      _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), bytes);
  }
  return i;
}

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();  // may run before the runtime's own constructor does
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding) {
  const char* chars = alphabet == Alphabet::standard ? kStandard.data() : kUrlSafe.data();
  const char* pairs = alphabet == Alphabet::standard ? kStandardPairs.data() : kUrlSafePairs.data();
  const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  std::size_t length = whole * 4;
  if (rest) length += padding == Padding::required ? 4 : rest + 1;
  std::string out;
  out.resize_and_overwrite(length, [&](char* o, std::size_t) {
    const std::uint8_t* in = bytes.data();
    std::size_t done = 0;
#ifdef QUORVY_BASE64_AVX2
    if (has_avx2()) {
      done = encode_avx2(in, bytes.size(), o, alphabet);
      in += done;
      o += done / 3 * 4;
    }
#endif
    for (std::size_t i = done / 3; i < whole; ++i, in += 3, o += 4) {
      const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      std::memcpy(o, pairs + 2 * (n >> 12), 2);
      std::memcpy(o + 2, pairs + 2 * (n & 4095), 2);
    }
    if (rest) {
      const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
      o[0] = chars[(n >> 18) & 63];
      o[1] = chars[(n >> 12) & 63];
      if (rest == 2) o[2] = chars[(n >> 6) & 63];
      if (padding == Padding::required) {
        if (rest == 1) o[2] = '=';
        o[3] = '=';
      }
    }
    return length;
  });
  return out;
}

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                alphabet, padding);
}

namespace {

// One character at a time, naming the first fault: the fast decode below
// hands every text it does not accept to this one.
std::expected<std::vector<std::uint8_t>, std::string> decode_checked(std::string_view text, Alphabet alphabet,
                                                                     Padding padding) {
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

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text, Alphabet alphabet,
                                                             Padding padding) {
  // Canonical text decodes here; anything else goes to decode_checked for its message.
  std::size_t body = text.size();
  if (padding == Padding::required) {
    if (body % 4 != 0) return decode_checked(text, alphabet, padding);
    if (body > 0 && text[body - 1] == '=') body -= text[body - 2] == '=' ? 2 : 1;
  }
  const std::size_t whole = body / 4, rest = body % 4;
  if (rest == 1) return decode_checked(text, alphabet, padding);
  const QuadTables& q = alphabet == Alphabet::standard ? kStandardQuads : kUrlSafeQuads;
  std::vector<std::uint8_t> out(whole * 3 + (rest ? rest - 1 : 0));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  std::uint32_t bad = 0;
  std::size_t i = 0;
#ifdef QUORVY_BASE64_AVX2
  if (has_avx2()) {
    const auto done = decode_avx2(text.data(), whole * 4, o, out.size(), alphabet);
    if (!done) return decode_checked(text, alphabet, padding);
    i = *done / 4;
    in += *done;
    o += i * 3;
  }
#endif
  for (; i < whole; ++i, in += 4, o += 3) {
    const std::uint32_t n = q[0][in[0]] | q[1][in[1]] | q[2][in[2]] | q[3][in[3]];
    bad |= n;
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  if (rest) {
    std::uint32_t n = q[0][in[0]] | q[1][in[1]] | (rest == 3 ? q[2][in[2]] : 0);
    bad |= n;
    // The bits past the last whole byte must be zero.
    if (n & (rest == 3 ? 0xFFu : 0xFFFFu)) bad |= kBad;
    o[0] = static_cast<std::uint8_t>(n >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(n >> 8);
  }
  if (bad & kBad) return decode_checked(text, alphabet, padding);
  return out;
}

}  // namespace quorvy::common::base64
