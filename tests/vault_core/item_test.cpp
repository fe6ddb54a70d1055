// Associated data, sealing, passkey-secret stripping and time stamps.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <limits>

#include "common/base64.hpp"
#include "support.hpp"

using namespace quorvy::vault_core;
using namespace quorvy::vault_core::test;
namespace b64 = quorvy::common::base64;

TEST(Aad, BytesOfTheThreeRoles) {
  // The two ids are joined by the byte 0x1f, 2 + 1 + 2 = 5 bytes. The meta role appends another
  // separator and "meta", so data sealed for one role cannot be opened as the other.
  EXPECT_EQ(text(aad::item_aad("va", "it").value()), "va\x1fit");
  EXPECT_EQ(aad::item_aad("va", "it").value().size(), 5u);
  EXPECT_EQ(text(aad::meta_aad("va", "it").value()), "va\x1fit\x1fmeta");
  EXPECT_EQ(aad::meta_aad("va", "it").value().size(), 10u);

  const Json a = parse(R"({"v":2,"wraps":{"pass":{"x":1,"a":2}},"epoch":3,"z":1.50})");
  const Json b = parse(R"({"z":1.50,"epoch":3,"wraps":{"pass":{"a":2,"x":1}},"v":2})");
  // The settings go in through their canonical form, so member order, nested or not, has no
  // effect. Without this, a device that wrote the members in another order could not open what was
  // sealed.
  EXPECT_EQ(aad::settings_aad("va", a).value(), aad::settings_aad("va", b).value());
  // Names are sorted at both levels, while the number keeps its text 1.50.
  EXPECT_EQ(text(aad::settings_aad("va", a).value()),
            std::string("va\x1f__meta__\x1fsettings\x1f") + R"({"epoch":3,"v":2,"wraps":{"pass":{"a":2,"x":1}},"z":1.50})");
  EXPECT_NE(aad::settings_aad("va", a).value(), aad::settings_aad("va", parse(R"({"z":1.5})")).value());
}

TEST(Aad, IdsWithTheSeparatorAreRefused) {
  // "a\x1fb" + "c" would otherwise equal "a" + "b\x1fc".
  EXPECT_FALSE(aad::item_aad("a\x1f" "b", "c"));
  // The literal is split because a hex escape takes every hex digit after it: "\x1fc" would be
  // read as one escape.
  EXPECT_FALSE(aad::item_aad("a", "b\x1f" "c"));
  EXPECT_FALSE(aad::meta_aad("a", "b\x1f" "c"));
  EXPECT_FALSE(aad::settings_aad("a\x1f", Json::object()));
}

TEST(SealJson, RoundTripAndTamperRefusals) {
  const Dek key = dek_of(1);
  const auto ad = aad::item_aad("vault", "item-1").value();
  const Json value = parse(R"({"b":1,"a":"x\u0001","n":[1.0,2]})");
  const auto nonce = bytes_of<12>(7);
  auto sealed = item::seal_json(key.bytes(), ad, value, nonce).value();
  // Twelve nonce bytes make exactly 16 Base64 characters, without padding.
  EXPECT_EQ(sealed.first.size(), 16u);
  auto opened = item::decrypt_blob(key.bytes(), ad, sealed.first, sealed.second);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(compact(*opened), compact(value));

  // The key and the bytes are right and only the item id differs, so a sealed body cannot be moved
  // to another row.
  EXPECT_EQ(item::decrypt_blob(key.bytes(), aad::item_aad("vault", "item-2").value(), sealed.first, sealed.second)
                .error(),
            "decryption failed");
  EXPECT_EQ(item::decrypt_blob(dek_of(2).bytes(), ad, sealed.first, sealed.second).error(), "decryption failed");
  auto ct = b64::decode(sealed.second).value();
  // Base64 decoding gives the ciphertext followed by the 16-byte tag, so the first index hits the
  // ciphertext and the last one the tag.
  for (std::size_t i : {std::size_t{0}, ct.size() / 2, ct.size() - 1}) {
    // A fresh copy per round keeps it to one flipped bit; flips left over from earlier rounds
    // would hide a position that goes unchecked.
    auto changed = ct;
    changed[i] ^= 1;
    EXPECT_EQ(item::decrypt_blob(key.bytes(), ad, sealed.first, b64::encode(changed)).error(), "decryption failed");
  }
  auto other_nonce = b64::decode(sealed.first).value();
  other_nonce[0] ^= 1;
  EXPECT_EQ(item::decrypt_blob(key.bytes(), ad, b64::encode(other_nonce), sealed.second).error(), "decryption failed");

  // Lengths just below and just above 12 are refused with their own message, before any decryption
  // is tried.
  EXPECT_EQ(item::decrypt_blob(key.bytes(), ad, b64::encode(bytes_of<11>(1)), sealed.second).error(),
            "nonce corrupt: wrong length");
  EXPECT_EQ(item::decrypt_blob(key.bytes(), ad, b64::encode(bytes_of<13>(1)), sealed.second).error(),
            "nonce corrupt: wrong length");
  EXPECT_TRUE(item::decrypt_blob(key.bytes(), ad, "AAAA*AAAAAAAAAAA", sealed.second).error().starts_with("nonce corrupt: "));
  // Dropping one character leaves a length that is no multiple of four, so the Base64 step fails
  // and the message names the ciphertext, not the decryption.
  EXPECT_TRUE(item::decrypt_blob(key.bytes(), ad, sealed.first, sealed.second.substr(1)).error().starts_with(
      "ciphertext corrupt: "));
  // Sixteen bytes would be a valid AES-128 key; it has to be refused on both paths and not select
  // a weaker cipher.
  const std::uint8_t short_key[16] = {};
  EXPECT_TRUE(item::seal_json(short_key, ad, value, nonce).error().starts_with("cipher init failed: "));
  EXPECT_TRUE(item::decrypt_blob(short_key, ad, sealed.first, sealed.second).error().starts_with("cipher init failed: "));
}

// Seals raw bytes with OpenSSL directly, as another writer would.
static std::string seal_raw(const Dek& key, const std::vector<std::uint8_t>& ad, std::string_view plain,
                            const std::array<std::uint8_t, 12>& nonce) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as the plain text; the extra 16 bytes take the tag.
  std::vector<std::uint8_t> out(plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce.data());
  // A null output buffer marks this input as associated data. It has to come before the plain
  // text, as GCM authenticates the two in that order.
  EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  // The tag exists only once the final call has run, and it is placed directly behind the
  // ciphertext.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return b64::encode(out);
}

TEST(SealJson, OpensOtherWritersAndReportsNonJson) {
  const Dek key = dek_of(1);
  const auto ad = aad::item_aad("v", "i").value();
  const auto nonce = bytes_of<12>(1);
  const std::string n = b64::encode(nonce);
  EXPECT_EQ(compact(item::decrypt_blob(key.bytes(), ad, n, seal_raw(key, ad, R"({"a":1})", nonce)).value()),
            R"({"a":1})");
  // These bytes authenticate, so the message must differ from "decryption failed": the key was
  // right and the content is not JSON.
  EXPECT_TRUE(item::decrypt_blob(key.bytes(), ad, n, seal_raw(key, ad, "{not json", nonce))
                  .error()
                  .starts_with("decrypted payload corrupt: "));
  // A repeated name is refused after decryption too, so a blob has one meaning for every reader
  // that opens it.
  EXPECT_TRUE(item::decrypt_blob(key.bytes(), ad, n, seal_raw(key, ad, R"({"a":1,"a":2})", nonce))
                  .error()
                  .starts_with("decrypted payload corrupt: duplicate member name"));
}

// The JSON escaping rules, written plainly: the oracle for the long strings below.
static std::string escaped(std::string_view s) {
  std::string out = "\"";
  // Reading as unsigned matters where char is signed: 0xc3 would otherwise be -61, fall below 0x20
  // and be escaped as a control character.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Stored vaults and other devices read these bytes back: the compact text
// and the sealed text of every value must never change.
TEST(SealJson, SealedBytesStayFixed) {
  const Dek key = dek_of(3);
  const auto ad = aad::item_aad("vault", "item").value();
  const auto nonce = bytes_of<12>(5);
  // Numbers that were parsed keep their text, so 1E-7 and 1.50 stay as written. Those built from
  // C++ doubles get the shortest form that reads back, with a sign in the exponent: 1e21 becomes
  // 1e+21. Escapes that JSON does not need are resolved, so \/ turns into / and a surrogate pair
  // into four bytes.
  std::vector<std::pair<Json, std::string>> cases = {
      {parse(R"({"s":"q\"b\\s\/\b\f\n\r\t\u0000\u001f\u007f\u00e9\ud83d\ude00中"})"),
       "{\"s\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\xe4\xb8\xad\"}"},
      {parse("[0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616,"
             "-9223372036854775809,1.5,-2.25,1e2,1E-7,0.1,1.0,1.50,0.0,-0.0,123456789012345678901234567890]"),
       "[0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616,"
       "-9223372036854775809,1.5,-2.25,1e2,1E-7,0.1,1.0,1.50,0.0,-0.0,123456789012345678901234567890]"},
      {Json::array({0.1, 1e300, -1e-300, 3.0, 1.7976931348623157e308, 5e-324, 100.0, 1e21, 123456.789, -0.0,
                    INT64_MIN, UINT64_MAX, 0}),
       "[0.1,1e+300,-1e-300,3.0,1.7976931348623157e+308,5e-324,100.0,1e+21,123456.789,-0.0,"
       "-9223372036854775808,18446744073709551615,0]"},
      {parse(R"({"a":{"b":[[],{},[{}],{"c":[null,true,false]}]},"":"","e":[],"o":{}})"),
       R"({"a":{"b":[[],{},[{}],{"c":[null,true,false]}]},"":"","e":[],"o":{}})"},
      {parse("{\"k\\\"ey\\n\":1,\"\xc3\xa9\":2,\"z\":\"\"}"), "{\"k\\\"ey\\n\":1,\"\xc3\xa9\":2,\"z\":\"\"}"},
      {Json(""), "\"\""},
      {Json(nullptr), "null"},
  };
  // Long strings with one special byte or character at every offset that a
  // word- or vector-wide scan could get wrong.
  for (std::string_view special : {"\"", "\\", "\x1f", "\n", "\x7f", "/", "\xc3\xa9", "\xf0\x9f\x98\x80", "\x00"}) {
    // The offsets sit on and beside multiples of 8, 16 and 32, where a block-wise scan hands over
    // to its next step.
    for (std::size_t at : {0, 1, 7, 8, 15, 16, 17, 30, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96}) {
      std::string s(at, 'x');
      // A view made from "\x00" is empty, since its length is found by looking for the NUL. The
      // empty entry therefore stands for one NUL byte, given here with an explicit length.
      s.append(special.empty() ? std::string_view("\0", 1) : special);
      s.append(100 - at, 'y');
      Json v = Json::object();
      // The same string serves as name and value, so both writing paths meet the special
      // character.
      v[s] = s;
      cases.emplace_back(v, "{" + escaped(s) + ":" + escaped(s) + "}");
    }
  }
  std::string all;
  for (const auto& [value, expected] : cases) {
    // The compact text is compared before sealing, so a failure here points at the writer and not
    // at the cipher.
    ASSERT_EQ(compact(value), expected);
    auto sealed = item::seal_json(key.bytes(), ad, value, nonce);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->first, "BQUFBQUFBQUFBQUF");
    // Sealing the expected text with OpenSSL directly must give the same output, which fixes both
    // the cipher and the layout, ciphertext first and tag after it.
    EXPECT_EQ(sealed->second, seal_raw(key, ad, expected, nonce)) << expected;
    auto opened = item::decrypt_blob(key.bytes(), ad, sealed->first, sealed->second);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(compact(*opened), expected);
    // The digest below covers this concatenation, so adding, removing or reordering a case changes
    // it even if each sealed text stays the same.
    all += sealed->second;
  }
  // The sealed text of one value, byte for byte.
  EXPECT_EQ(item::seal_json(key.bytes(), ad, cases[0].first, nonce)->second,
            "fdZ8UstR78wlKevYCGtWLyuyxNYqFp7T6ng3ElM8+QUuwghLnsx2PIdJHJ9aRY5Mcyc8vj577BSFXpIW+d4W/g==");
  // And all of them, through their digest.
  std::uint8_t digest[32];
  unsigned int digest_size = 0;
  EVP_Digest(all.data(), all.size(), digest, &digest_size, EVP_sha256(), nullptr);
  std::string hex;
  for (std::uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(hex, "708dfe012d264966f90970bb0ed5324eb9669cf3e6097558ce69413618ae9a15");

  // Text that has no compact form fails whole, the first fault in writing order.
  const std::pair<Json, std::string_view> refused[] = {
      {Json(std::string(40, 'a') + "\xff"), "invalid UTF-8 in string"},
      {Json(std::string(33, 'a') + "\xc3"), "invalid UTF-8 in string"},
      {Json(std::string(20, 'a') + "\xc0\x80" + std::string(20, 'a')), "invalid UTF-8 in string"},
      {Json(std::string(17, 'a') + "\xed\xa0\x80" + std::string(20, 'a')), "invalid UTF-8 in string"},
      {Json(std::string(16, 'a') + "\xf4\x90\x80\x80"), "invalid UTF-8 in string"},
      {Json::array({std::string("\xe4\xb8"), std::nan("")}), "invalid UTF-8 in string"},
      {Json::array({1, std::numeric_limits<double>::infinity(), std::string("\xff")}), "number is not finite"},
      {Json::object({{std::string(40, 'k') + "\x80", 1}}), "invalid UTF-8 in member name"},
      {Json::array({Json::binary({1, 2})}), "binary value has no JSON form"},
  };
  // The strings hold a lead byte without its successor, an overlong form, an encoded surrogate and
  // a code point past U+10FFFF, each behind a run of plain characters. Where an array has two
  // faults, the one written first is reported: infinity comes ahead of the broken string.
  for (const auto& [value, error] : refused) {
    EXPECT_EQ(quorvy::common::json::write_compact(value).error(), error);
    // seal_json() passes the writer's message on behind its own prefix and gives no partly sealed
    // result.
    EXPECT_EQ(item::seal_json(key.bytes(), ad, value, nonce).error(), "data serialize failed: " + std::string(error));
  }
}

TEST(StripPasskeySecrets, RemovesOnlyTheTwoSecrets) {
  Json data = parse(
      R"({"passkeys":[{"credentialId":"c","privateKey":"k","rpId":"r","prfSecret":"s","x":1},{"credentialId":"d"},5]})");
  item::strip_passkey_secrets(data);
  // The order shows how removal works: x, the last member, fills the place of privateKey, and
  // prfSecret, by then last itself, goes without moving anything. The entry that is no object, 5,
  // stays.
  EXPECT_EQ(compact(data), R"({"passkeys":[{"credentialId":"c","x":1,"rpId":"r"},{"credentialId":"d"},5]})");
  // Only an array under "passkeys" is searched; with an object there, even a member called
  // privateKey is left alone.
  for (std::string_view unchanged : {R"({"a":1})", R"({"passkeys":null})", R"({"passkeys":{"privateKey":1}})", "[1]"}) {
    Json v = parse(unchanged);
    item::strip_passkey_secrets(v);
    EXPECT_EQ(compact(v), unchanged);
  }
}

TEST(TimeStamps, WriteAndRead) {
  EXPECT_EQ(time::iso8601_from_unix(0), "1970-01-01T00:00:00Z");
  // Times before 1970 need division that rounds down: -1 belongs to the last second of the day
  // before, not to day 0.
  EXPECT_EQ(time::iso8601_from_unix(-1), "1969-12-31T23:59:59Z");
  // 2000 is a leap year although it is divisible by 100, since 400 divides it as well.
  EXPECT_EQ(time::iso8601_from_unix(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(time::iso8601_from_unix(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(time::iso8601_from_unix(253402300799), "9999-12-31T23:59:59Z");
  for (std::int64_t year = 1000; year <= 9999; year += 7) {
    // 3723 seconds are 01:02:03, so hour, minute and second all differ and a mix-up would show.
    // Steps of seven years meet leap and common years alike.
    const std::int64_t s = time::days_from_civil(year, 7, 15) * 86400 + 3723;
    EXPECT_EQ(time::unix_from_iso8601(time::iso8601_from_unix(s)), s) << year;
  }
  // A day from 1 to 31 is accepted in any month and carried over: February 2024 has 29 days, so
  // the 31st lands on March 2.
  EXPECT_EQ(time::unix_from_iso8601("2024-02-31T00:00:00Z"), time::unix_from_iso8601("2024-03-02T00:00:00Z"));
  // The fraction is dropped, as the result counts whole seconds.
  EXPECT_EQ(time::unix_from_iso8601("2024-01-05T03:04:05.250Z"), time::unix_from_iso8601("2024-01-05T03:04:05Z"));
  // Second 60 is allowed for leap seconds and simply runs into the next minute.
  EXPECT_EQ(time::unix_from_iso8601("1970-01-01T00:00:60Z"), 60);
  // Refused are a month or hour out of range, day 0, a space in place of the T, a missing digit,
  // an offset sign without its digits, and a letter in the year.
  for (std::string_view bad : {"2024-13-01T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:0Z",
                               "2024-01-01T24:00:00Z", "2024-01-00T00:00:00Z", "2024-01-01T00:00:00+", "20x4-01-01T00:00:00Z"})
    EXPECT_FALSE(time::unix_from_iso8601(bad)) << bad;
}
