/*
 * Supplies the vault core's shared primitives: separator-joined input, AES-256-GCM, hashes, and
 * UTF-8 and white-space handling. Both GCM functions check the key length, set up a context
 * through gcm_init, pass the associated data, then the body, and finish with the tag. White space
 * beyond ASCII is recognised through code_points, so a byte that does not decode is ordinary text.
 */
#include "vault_core/detail.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "common/json_canonical.hpp"

namespace quorvy::vault_core::detail {

spdlog::logger& log() {
  // Looked up on each use: the program may register its loggers after us.
  if (auto found = spdlog::get("vault_key")) return *found;
  return *spdlog::default_logger_raw();
}

Bytes sep_join(std::initializer_list<std::string_view> parts) {
  Bytes out;
  bool first = true;
  for (auto part : parts) {
    // The flag, not out.empty(), decides this: an empty first part still gets its separator, so
    // {"", "x"} gives 1F 78 and differs from {"x"}.
    if (!first) out.push_back(0x1F);
    first = false;
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::expected<void, std::string> check_id(std::string_view id, std::string_view what) {
  if (id.find('\x1f') != std::string_view::npos)
    return std::unexpected(std::string(what) + " contains the 0x1F separator");
  return {};
}

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
constexpr std::size_t kTag = 16;
constexpr std::size_t kDefaultIv = 12;

// Fetched once: naming the cipher at each init costs a provider lookup.
const EVP_CIPHER* aes_256_gcm() {
  // A function-local static is initialised once even when threads race, and the fetched cipher is
  // kept for the life of the process. If the fetch fails, the built-in cipher object is used
  // instead.
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

// Key and nonce in one init when the nonce has GCM's default length.
bool gcm_init(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> key,
              std::span<const std::uint8_t> nonce) {
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (nonce.size() == kDefaultIv) return init(ctx, aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1;
  // Other nonce lengths need three steps in this order: choose the cipher, set the nonce length,
  // then give key and nonce. A nonce passed before its length is set would be read as 12 bytes.
  return init(ctx, aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         init(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1;
}
}  // namespace

std::string key_length_message(std::size_t got) {
  return "invalid key length " + std::to_string(got) + " (expected 32 bytes)";
}

std::expected<Bytes, std::string> gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  if (key.size() != 32) return std::unexpected("cipher init failed: " + key_length_message(key.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(std::string("cipher init failed: out of memory"));
  int len = 0;
  // The tag follows the ciphertext in one buffer, and GCM adds no padding: 100 bytes of plaintext
  // give 116 bytes.
  Bytes out(plaintext.size() + kTag);
  // The context's key schedule is cleansed by EVP_CIPHER_CTX_free.
  if (!gcm_init(ctx.get(), true, key, nonce)) return std::unexpected(std::string("encryption failed"));
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted. It has to be passed before any plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(std::string("encryption failed"));
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return std::unexpected(std::string("encryption failed"));
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::unexpected(std::string("encryption failed"));
  total += len;
  // The tag exists only after the final call. total is then the plaintext length, so the tag fills
  // the last 16 bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + total) != 1)
    return std::unexpected(std::string("encryption failed"));
  return out;
}

std::expected<common::SecretBytes, GcmFailure> gcm_open(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> nonce,
                                                        std::span<const std::uint8_t> aad,
                                                        std::span<const std::uint8_t> sealed) {
  // A wrong key length has its own kind because decrypt_blob reports it separately; every other
  // failure comes back as the same plain "failed".
  if (key.size() != 32) return std::unexpected(GcmFailure{GcmOpenError::key_length, key_length_message(key.size())});
  // Anything shorter than the tag is refused here, which keeps the subtraction below from
  // wrapping. Exactly 16 bytes is valid: the tag of an empty plaintext.
  if (sealed.size() < kTag || nonce.empty()) return std::unexpected(GcmFailure{GcmOpenError::failed, {}});
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(GcmFailure{GcmOpenError::failed, {}});
  const std::size_t body = sealed.size() - kTag;
  common::SecretBytes out(body);
  int len = 0;
  const auto fail = [&] {
    // The update step writes plaintext before the tag has been checked, so every failure wipes the
    // buffer and unverified bytes never reach the caller.
    out.wipe();
    return std::unexpected(GcmFailure{GcmOpenError::failed, {}});
  };
  if (!gcm_init(ctx.get(), false, key, nonce)) return fail();
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail();
  int total = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) return fail();
    total = len;
  }
  std::array<std::uint8_t, kTag> tag;
  std::copy(sealed.begin() + body, sealed.end(), tag.begin());
  // The expected tag has to be set before the final call, which compares it and returns 1 only on
  // a match.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1) return fail();
  std::uint8_t scratch[16];
  // With an empty body the output buffer may have no storage to point at, so the final call gets
  // the scratch array.
  if (EVP_DecryptFinal_ex(ctx.get(), body > 0 ? out.data() + total : scratch, &len) != 1) return fail();
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // Each code point uses at least one byte, so this reservation is enough for any input.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // The lead byte gives the length and the first payload bits. Continuation bytes, 0xC0, 0xC1
    // and anything above 0xF4 match no branch and leave len at 0, which marks the byte invalid.
    if (c < 0x80) { len = 1; cp = c; }
    else if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    bool ok = len > 0 && i + len <= s.size();
    // Each continuation byte adds six bits. For C3 A9, cp starts as 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. E0 80 AF would decode to 0x2F,
    // which is below 0x800, so it is rejected.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so decoding resumes at the next one: E2 28 A1 gives U+FFFD, "(",
      // U+FFFD.
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}


bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
// Byte length of the white-space character that starts at s[i], or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  // The length is only a guess from the lead byte; code_points then validates the sequence. C2 A0
  // returns 2, while a lone A0 decodes to U+FFFD and returns 0.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) return 0;
  const auto cps = code_points(s.substr(i, len));
  return cps.size() == 1 && is_white_space(cps[0]) ? len : 0;
}

// Byte length of the white-space character that ends at s[end - 1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    if (len > 1 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    return white_space_at(s, start) == len ? len : 0;
  }
  return 0;
}
}  // namespace

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  // For input that is all white space the first loop has already moved begin to s.size(), so this
  // loop does not run and the result is empty.
  while (end > begin) {
    const std::size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

// The pieces are views into s, so the caller must keep that text alive while using them. Runs of
// white space, leading or trailing ones included, produce no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    const std::size_t n = white_space_at(s, i);
    if (n > 0) {
      if (i > start) out.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // Stepping one byte is enough even inside a multi-byte character, because a continuation
      // byte on its own is never taken for white space.
      ++i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string quoted(std::string_view text) {
  auto out = common::json::write_compact(common::json::Json(std::string(text)));
  if (out) return *out;
  std::string raw;
  raw.reserve(text.size() + 2);
  raw.append(1, '"').append(text).append(1, '"');
  return raw;
}

}  // namespace quorvy::vault_core::detail
