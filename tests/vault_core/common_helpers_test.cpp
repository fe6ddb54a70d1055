// Base64, secrets and the order- and lexeme-keeping JSON reader and writers.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/json_canonical.hpp"
#include "common/json_read.hpp"
#include "common/secret.hpp"

namespace b64 = quorvy::common::base64;
namespace json = quorvy::common::json;
using quorvy::common::SecretBytes;

TEST(Base64, EncodesAndDecodesRfcVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(b64::encode(plain), encoded);
    auto back = b64::decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm-v", "=Zg="})
    EXPECT_FALSE(b64::decode(bad)) << bad;
}

TEST(Base64, UrlSafeUnpadded) {
  const std::uint8_t raw[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(b64::encode(raw, b64::Alphabet::url_safe, b64::Padding::forbidden), "-__-");
  EXPECT_EQ(b64::encode(std::string_view("f"), b64::Alphabet::url_safe, b64::Padding::forbidden), "Zg");
  EXPECT_TRUE(b64::decode("Zg", b64::Alphabet::url_safe, b64::Padding::forbidden));
  EXPECT_FALSE(b64::decode("Zg==", b64::Alphabet::url_safe, b64::Padding::forbidden));
  EXPECT_FALSE(b64::decode("+/8=", b64::Alphabet::url_safe, b64::Padding::required));
}

TEST(Secret, ConstantTimeCompareChecksLengthFirst) {
  EXPECT_TRUE(quorvy::common::ct_equal(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(quorvy::common::ct_equal(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(quorvy::common::ct_equal(std::string_view("abc"), std::string_view("abcd")));
  SecretBytes s(std::string_view("secret"));
  SecretBytes moved = std::move(s);
  EXPECT_EQ(moved.view(), "secret");
  EXPECT_EQ(s.size(), 0u);
  auto r = quorvy::common::random_bytes(32);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);
}

TEST(JsonReader, KeepsOrderAndLexemesAndRefusesDuplicates) {
  auto v = json::read(R"( {"b":1,"a":1.0,"c":1.50,"d":1e2,"e":-0,"f":123456789012345678901234567890,"g":0.5} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::write_compact(*v).value(),
            R"({"b":1,"a":1.0,"c":1.50,"d":1e2,"e":-0,"f":123456789012345678901234567890,"g":0.5})");
  EXPECT_TRUE((*v)["b"].is_number_integer());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE(json::is_number((*v)["c"]));
  EXPECT_EQ(json::number_lexeme((*v)["d"]), "1e2");

  auto dup = json::read(R"({"a":1,"b":{"x":1,"x":2}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate member name \"x\""), std::string::npos);
  EXPECT_TRUE(json::read(R"({"a":1,"a":2})", {.refuse_duplicates = false}));

  for (std::string_view bad : {"", "{", "[1,]", "01", "1.", "+1", "\"\\x\"", "\"\x01\"", "\"\\ud800\"", "\"\xff\"",
                               "nul", "1 2", "{\"a\" 1}"})
    EXPECT_FALSE(json::read(bad)) << bad;
}

TEST(JsonWriter, CanonicalFormSortsByBytesAndEscapes) {
  // Members b then a; the canonical bytes are the 37-byte example.
  auto v = json::read(R"({"b":[2,{"y":null,"x":"q"}],"a":true})").value();
  const std::string canonical = json::write_canonical(v).value();
  EXPECT_EQ(canonical, R"({"a":true,"b":[2,{"x":"q","y":null}]})");
  EXPECT_EQ(canonical.size(), 37u);

  auto keys = json::read("{\"ab\":1,\"a\":2,\"\xc3\xa9\":3,\"B\":4}").value();
  EXPECT_EQ(json::write_canonical(keys).value(), "{\"B\":4,\"a\":2,\"ab\":1,\"\xc3\xa9\":3}");

  json::Json s = std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9");
  EXPECT_EQ(json::write_compact(s).value(), "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
  EXPECT_FALSE(json::write_compact(json::Json(std::string("\xff"))));
}

TEST(JsonMembers, RemovalMovesTheLastMemberIntoPlace) {
  auto v = json::read(R"({"a":1,"b":2,"c":3,"d":4})").value();
  EXPECT_TRUE(json::remove_member(v, "b"));
  EXPECT_EQ(json::write_compact(v).value(), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(json::remove_member(v, "c"));
  EXPECT_EQ(json::write_compact(v).value(), R"({"a":1,"d":4})");
  EXPECT_FALSE(json::remove_member(v, "zz"));
}

TEST(JsonArguments, RepeatedKeysAreRefusedAtAnyDepthWhenAsked) {
  using quorvy::common::parse_json;
  using quorvy::common::RepeatedKeys;
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"limit":1,"limit":2})", "repeated key `limit`"},
      {R"({"args":{"q":"a","kinds":[{"k":1,"k":2}]}})", "repeated key `k`"},
      {R"([{"a":1},{"b":{"a":1,"a":1}}])", "repeated key `a`"},
  };
  for (auto [text, error] : refused) {
    auto strict = parse_json(text, RepeatedKeys::refuse);
    ASSERT_FALSE(strict) << text;
    EXPECT_EQ(strict.error(), error);
    EXPECT_TRUE(parse_json(text)) << "other peers keep the last: " << text;
  }
  // The same name in sibling or nested objects is not a repeat.
  for (std::string_view fine : {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", R"({"x\"y":1,"x":2})", "[]", "1"})
    EXPECT_TRUE(parse_json(fine, RepeatedKeys::refuse)) << fine;
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})")->at("a"), 2);
}
