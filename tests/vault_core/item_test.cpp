// Associated data, sealing, passkey-secret stripping and time stamps.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "common/base64.hpp"
#include "support.hpp"

using namespace quorvy::vault_core;
using namespace quorvy::vault_core::test;
namespace b64 = quorvy::common::base64;

TEST(Aad, BytesOfTheThreeRoles) {
  EXPECT_EQ(text(aad::item_aad("va", "it").value()), "va\x1fit");
  EXPECT_EQ(aad::item_aad("va", "it").value().size(), 5u);
  EXPECT_EQ(text(aad::meta_aad("va", "it").value()), "va\x1fit\x1fmeta");
  EXPECT_EQ(aad::meta_aad("va", "it").value().size(), 10u);

  const Json a = parse(R"({"v":2,"wraps":{"pass":{"x":1,"a":2}},"epoch":3,"z":1.50})");
  const Json b = parse(R"({"z":1.50,"epoch":3,"wraps":{"pass":{"a":2,"x":1}},"v":2})");
  EXPECT_EQ(aad::settings_aad("va", a).value(), aad::settings_aad("va", b).value());
  EXPECT_EQ(text(aad::settings_aad("va", a).value()),
            std::string("va\x1f__meta__\x1fsettings\x1f") + R"({"epoch":3,"v":2,"wraps":{"pass":{"a":2,"x":1}},"z":1.50})");
  EXPECT_NE(aad::settings_aad("va", a).value(), aad::settings_aad("va", parse(R"({"z":1.5})")).value());
}

TEST(Aad, IdsWithTheSeparatorAreRefused) {
  // "a\x1fb" + "c" would otherwise equal "a" + "b\x1fc".
  EXPECT_FALSE(aad::item_aad("a\x1f" "b", "c"));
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
  EXPECT_EQ(sealed.first.size(), 16u);
  auto opened = item::decrypt_blob(key.bytes(), ad, sealed.first, sealed.second);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(compact(*opened), compact(value));

  EXPECT_EQ(item::decrypt_blob(key.bytes(), aad::item_aad("vault", "item-2").value(), sealed.first, sealed.second)
                .error(),
            "decryption failed");
  EXPECT_EQ(item::decrypt_blob(dek_of(2).bytes(), ad, sealed.first, sealed.second).error(), "decryption failed");
  auto ct = b64::decode(sealed.second).value();
  for (std::size_t i : {std::size_t{0}, ct.size() / 2, ct.size() - 1}) {
    auto changed = ct;
    changed[i] ^= 1;
    EXPECT_EQ(item::decrypt_blob(key.bytes(), ad, sealed.first, b64::encode(changed)).error(), "decryption failed");
  }
  auto other_nonce = b64::decode(sealed.first).value();
  other_nonce[0] ^= 1;
  EXPECT_EQ(item::decrypt_blob(key.bytes(), ad, b64::encode(other_nonce), sealed.second).error(), "decryption failed");

  EXPECT_EQ(item::decrypt_blob(key.bytes(), ad, b64::encode(bytes_of<11>(1)), sealed.second).error(),
            "nonce corrupt: wrong length");
  EXPECT_EQ(item::decrypt_blob(key.bytes(), ad, b64::encode(bytes_of<13>(1)), sealed.second).error(),
            "nonce corrupt: wrong length");
  EXPECT_TRUE(item::decrypt_blob(key.bytes(), ad, "AAAA*AAAAAAAAAAA", sealed.second).error().starts_with("nonce corrupt: "));
  EXPECT_TRUE(item::decrypt_blob(key.bytes(), ad, sealed.first, sealed.second.substr(1)).error().starts_with(
      "ciphertext corrupt: "));
  const std::uint8_t short_key[16] = {};
  EXPECT_TRUE(item::seal_json(short_key, ad, value, nonce).error().starts_with("cipher init failed: "));
  EXPECT_TRUE(item::decrypt_blob(short_key, ad, sealed.first, sealed.second).error().starts_with("cipher init failed: "));
}

// Seals raw bytes with OpenSSL directly, as another writer would.
static std::string seal_raw(const Dek& key, const std::vector<std::uint8_t>& ad, std::string_view plain,
                            const std::array<std::uint8_t, 12>& nonce) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(plain.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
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
  EXPECT_TRUE(item::decrypt_blob(key.bytes(), ad, n, seal_raw(key, ad, "{not json", nonce))
                  .error()
                  .starts_with("decrypted payload corrupt: "));
  EXPECT_TRUE(item::decrypt_blob(key.bytes(), ad, n, seal_raw(key, ad, R"({"a":1,"a":2})", nonce))
                  .error()
                  .starts_with("decrypted payload corrupt: duplicate member name"));
}

TEST(StripPasskeySecrets, RemovesOnlyTheTwoSecrets) {
  Json data = parse(
      R"({"passkeys":[{"credentialId":"c","privateKey":"k","rpId":"r","prfSecret":"s","x":1},{"credentialId":"d"},5]})");
  item::strip_passkey_secrets(data);
  EXPECT_EQ(compact(data), R"({"passkeys":[{"credentialId":"c","x":1,"rpId":"r"},{"credentialId":"d"},5]})");
  for (std::string_view unchanged : {R"({"a":1})", R"({"passkeys":null})", R"({"passkeys":{"privateKey":1}})", "[1]"}) {
    Json v = parse(unchanged);
    item::strip_passkey_secrets(v);
    EXPECT_EQ(compact(v), unchanged);
  }
}

TEST(TimeStamps, WriteAndRead) {
  EXPECT_EQ(time::iso8601_from_unix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(time::iso8601_from_unix(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(time::iso8601_from_unix(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(time::iso8601_from_unix(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(time::iso8601_from_unix(253402300799), "9999-12-31T23:59:59Z");
  for (std::int64_t year = 1000; year <= 9999; year += 7) {
    const std::int64_t s = time::days_from_civil(year, 7, 15) * 86400 + 3723;
    EXPECT_EQ(time::unix_from_iso8601(time::iso8601_from_unix(s)), s) << year;
  }
  EXPECT_EQ(time::unix_from_iso8601("2024-02-31T00:00:00Z"), time::unix_from_iso8601("2024-03-02T00:00:00Z"));
  EXPECT_EQ(time::unix_from_iso8601("2024-01-05T03:04:05.250Z"), time::unix_from_iso8601("2024-01-05T03:04:05Z"));
  EXPECT_EQ(time::unix_from_iso8601("1970-01-01T00:00:60Z"), 60);
  for (std::string_view bad : {"2024-13-01T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:0Z",
                               "2024-01-01T24:00:00Z", "2024-01-00T00:00:00Z", "2024-01-01T00:00:00+", "20x4-01-01T00:00:00Z"})
    EXPECT_FALSE(time::unix_from_iso8601(bad)) << bad;
}
