// Base64, secrets and the order- and lexeme-keeping JSON reader and writers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "common/base64.hpp"
#include "common/json_canonical.hpp"
#include "common/json_read.hpp"
#include "common/secret.hpp"

namespace b64 = quorvy::common::base64;
namespace json = quorvy::common::json;
using quorvy::common::SecretBytes;

TEST(Base64, EncodesAndDecodesRfcVectors) {
  // The lengths 0 to 6 pass twice through each remainder modulo 3, which decides between no
  // padding, two signs and one.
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
  // Each byte string has just one accepted text. "Zh==" would decode to the same "f" as "Zg==",
  // but h is 33, binary 100001, and its low four bits belong to no byte, so they must be zero.
  // Line breaks, spaces and missing padding are refused as well.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9", "Zm-v", "=Zg="})
    EXPECT_FALSE(b64::decode(bad)) << bad;
}

TEST(Base64, UrlSafeUnpadded) {
  // These bytes split into the six-bit values 62, 63, 63, 62, so both characters in which the
  // alphabets differ appear.
  const std::uint8_t raw[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(b64::encode(raw, b64::Alphabet::url_safe, b64::Padding::forbidden), "-__-");
  EXPECT_EQ(b64::encode(std::string_view("f"), b64::Alphabet::url_safe, b64::Padding::forbidden), "Zg");
  EXPECT_TRUE(b64::decode("Zg", b64::Alphabet::url_safe, b64::Padding::forbidden));
  EXPECT_FALSE(b64::decode("Zg==", b64::Alphabet::url_safe, b64::Padding::forbidden));
  // The padding is right for this mode; it is the characters + and / that are refused.
  EXPECT_FALSE(b64::decode("+/8=", b64::Alphabet::url_safe, b64::Padding::required));
}

// Six bits at a time, as the standard defines it: the oracle for every length.
static std::string reference_base64(const std::vector<std::uint8_t>& bytes, std::string_view alphabet, bool pad) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    // Absent bytes count as zero, which keeps the shifts below the same for a short last group.
    // For "f" the group is 0x660000.
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? bytes[i + k] : 0);
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes need n + 1 characters. With n = 1 the values are 25 and 32, giving "Zg", and the
      // two places left become padding or nothing.
      if (k <= n) out += alphabet[(group >> (18 - 6 * k)) & 63];
      else if (pad) out += '=';
    }
  }
  return out;
}

TEST(Base64, EveryLengthMatchesTheDefinitionBothWays) {
  constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A fixed seed makes a failure repeat with the same bytes. The generator's upper bits are used,
  // taken by the shift of 16.
  std::uint32_t seed = 12345;
  for (std::size_t size = 0; size <= 300; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    // Every fifth size gets a uniform buffer instead: zeros for multiples of 10, 0xff for the
    // others. That drives whole texts through the first and the last character of the alphabet.
    if (size % 5 == 0) std::fill(bytes.begin(), bytes.end(), size % 10 ? 0xff : 0x00);
    for (auto [alphabet, chars] : {std::pair{b64::Alphabet::standard, kStd}, std::pair{b64::Alphabet::url_safe, kUrl}})
      for (auto padding : {b64::Padding::required, b64::Padding::forbidden}) {
        const std::string text = b64::encode(bytes, alphabet, padding);
        ASSERT_EQ(text, reference_base64(bytes, chars, padding == b64::Padding::required)) << size;
        auto back = b64::decode(text, alphabet, padding);
        ASSERT_TRUE(back) << size << ": " << back.error();
        ASSERT_EQ(*back, bytes) << size;
      }
  }
}

TEST(Base64, DecodeErrorsNameTheFirstFault) {
  // 60 bytes divide evenly by three, so the text has no padding of its own and each sign put in
  // below is a planted one.
  const std::string good = b64::encode(std::string(60, 'q'));  // 80 characters
  for (std::size_t at = 0; at < good.size(); ++at) {
    // The set mixes a character of neither alphabet, one of the other alphabet, NUL, a byte that
    // is negative where char is signed, and the padding sign.
    for (char bad : {'*', '-', '\0', '\x80', '='}) {
      std::string text = good;
      text[at] = bad;
      text[(at + 37) % text.size()] = '!';  // a later fault must not be the one reported
      // The second fault wraps round the end and may land in front: at = 50 puts it at (50 + 37) %
      // 80 = 7, and then 7 is the offset to be reported.
      const std::size_t first = std::min(at, (at + 37) % text.size());
      const bool pad_at_end = bad == '=' && at == text.size() - 1;
      auto r = b64::decode(text);
      ASSERT_FALSE(r) << at;
      // A padding sign in the very last place can be genuine padding, so there the test asks only
      // for a refusal and leaves the message open.
      if (pad_at_end) continue;
      // The padding message is due only if the sign itself is the first fault; otherwise the '!'
      // in front of it is reported as an invalid character.
      const bool reported_pad = bad == '=' && first == at;
      EXPECT_EQ(r.error(), std::string(reported_pad ? "invalid padding" : "invalid character") + " at offset " +
                               std::to_string(first))
          << at << " " << int(bad);
    }
  }
  // Every byte value, in the wide and in the narrow part of a long text.
  const std::string wide = b64::encode(std::string(120, 'Z'));  // 160 characters
  for (auto [alphabet, chars] : {std::pair{b64::Alphabet::standard, std::string_view("+/")},
                                 std::pair{b64::Alphabet::url_safe, std::string_view("-_")}})
    for (int byte = 0; byte < 256; ++byte)
      for (std::size_t at : {0, 5, 31, 32, 63, 100, 127, 128, 150, 157}) {
        std::string text = wide;
        text[at] = static_cast<char>(byte);
        const bool member = std::isalnum(byte) || chars.find(static_cast<char>(byte)) != std::string_view::npos;
        auto r = b64::decode(text, alphabet);
        ASSERT_EQ(bool(r), member) << byte << " at " << at;
        if (member) {
          // Encoding again must give the changed text back, which shows that the new character was
          // decoded to its own value and not just accepted.
          EXPECT_EQ(b64::encode(*r, alphabet), text);
        } else {
          EXPECT_EQ(r.error(), std::string(byte == '=' ? "invalid padding" : "invalid character") + " at offset " +
                                   std::to_string(at));
        }
      }
  // The length is judged before the content: the first text has nine characters and is reported
  // for that, not for its stray sign. In "Zm9vY===" the last group has one character where two are
  // the least, so the sign at offset 5 is the fault.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9vYmFy=", "invalid length 9"},
      {"Zm9vYh==", "non-zero trailing bits"},
      {"Zm9vYmF=", "non-zero trailing bits"},
      {"Zm9vY===", "invalid padding at offset 5"},
      {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9v*m9v", "invalid character at offset 44"},
      {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vZm9=", "non-zero trailing bits"},
  };
  for (auto [text, error] : cases) {
    auto r = b64::decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // The tail "YmF" carries two bytes in 18 bits. F is 5, binary 000101, so the two spare bits are
  // 01 and not zero.
  EXPECT_EQ(b64::decode("Zm9vYmF", b64::Alphabet::standard, b64::Padding::forbidden).error(), "non-zero trailing bits");
  // A tail of one character holds six bits, less than a byte, so no unpadded text can have 5
  // characters.
  EXPECT_EQ(b64::decode("Zm9vY", b64::Alphabet::standard, b64::Padding::forbidden).error(), "invalid length 5");
  EXPECT_EQ(b64::decode("Zm9vYg==", b64::Alphabet::standard, b64::Padding::forbidden).error(),
            "invalid padding at offset 6");
  EXPECT_EQ(b64::decode("Zm9vYmFy+/", b64::Alphabet::url_safe, b64::Padding::forbidden).error(),
            "invalid character at offset 8");
}

TEST(Secret, ConstantTimeCompareChecksLengthFirst) {
  EXPECT_TRUE(quorvy::common::ct_equal(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(quorvy::common::ct_equal(std::string_view("abc"), std::string_view("abd")));
  // The shorter text is a prefix of the longer, so only the lengths tell them apart.
  EXPECT_FALSE(quorvy::common::ct_equal(std::string_view("abc"), std::string_view("abcd")));
  SecretBytes s(std::string_view("secret"));
  SecretBytes moved = std::move(s);
  EXPECT_EQ(moved.view(), "secret");
  // Moving must leave the source empty, so that the secret has a single owner afterwards.
  EXPECT_EQ(s.size(), 0u);
  auto r = quorvy::common::random_bytes(32);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);
}

TEST(JsonReader, KeepsOrderAndLexemesAndRefusesDuplicates) {
  // The numbers are chosen so that a round trip through a double or a 64-bit integer would show:
  // 1.50 would lose its zero, -0 its sign, and the 30-digit value its last digits.
  auto v = json::read(R"( {"b":1,"a":1.0,"c":1.50,"d":1e2,"e":-0,"f":123456789012345678901234567890,"g":0.5} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::write_compact(*v).value(),
            R"({"b":1,"a":1.0,"c":1.50,"d":1e2,"e":-0,"f":123456789012345678901234567890,"g":0.5})");
  // Keeping the text of a number does not hide its kind: 1 still counts as an integer and 1.0 as a
  // float.
  EXPECT_TRUE((*v)["b"].is_number_integer());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE(json::is_number((*v)["c"]));
  EXPECT_EQ(json::number_lexeme((*v)["d"]), "1e2");

  auto dup = json::read(R"({"a":1,"b":{"x":1,"x":2}})");
  ASSERT_FALSE(dup);
  // The repeat sits in a nested object, so the check cannot stop at the top level, and the message
  // names the member.
  EXPECT_NE(dup.error().find("duplicate member name \"x\""), std::string::npos);
  EXPECT_TRUE(json::read(R"({"a":1,"a":2})", {.refuse_duplicates = false}));

  // Each text breaks one rule of the grammar or of UTF-8: among them a trailing comma, a leading
  // zero, a raw control character, half of a surrogate pair and a second value after the first.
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

  // Names sort by their bytes: B (0x42) comes before a (0x61), a prefix before the longer name,
  // and the two-byte é last because it starts with 0xc3.
  auto keys = json::read("{\"ab\":1,\"a\":2,\"\xc3\xa9\":3,\"B\":4}").value();
  EXPECT_EQ(json::write_canonical(keys).value(), "{\"B\":4,\"a\":2,\"ab\":1,\"\xc3\xa9\":3}");

  json::Json s = std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9");
  EXPECT_EQ(json::write_compact(s).value(), "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
  EXPECT_FALSE(json::write_compact(json::Json(std::string("\xff"))));
}

TEST(JsonMembers, RemovalMovesTheLastMemberIntoPlace) {
  auto v = json::read(R"({"a":1,"b":2,"c":3,"d":4})").value();
  EXPECT_TRUE(json::remove_member(v, "b"));
  // Removal does not keep the order: d, the last member, fills the place of b. Code that writes
  // the object afterwards gets the new order.
  EXPECT_EQ(json::write_compact(v).value(), R"({"a":1,"d":4,"c":3})");
  // Here c is itself the last member, so nothing moves.
  EXPECT_TRUE(json::remove_member(v, "c"));
  EXPECT_EQ(json::write_compact(v).value(), R"({"a":1,"d":4})");
  EXPECT_FALSE(json::remove_member(v, "zz"));
}

TEST(JsonArguments, RepeatedKeysAreRefusedAtAnyDepthWhenAsked) {
  using quorvy::common::parse_json;
  using quorvy::common::RepeatedKeys;
  // The third text repeats a name with equal values; it is refused all the same, since the name
  // alone counts.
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
  // Without the option a repeat is accepted and the later value wins.
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})")->at("a"), 2);
}

// Both parsers count what they build against the reader's budget and refuse
// the moment it is passed; a value within it reads as before.
TEST(JsonBudget, BothParsersRefuseValuesAndTextPastTheBudget) {
  using quorvy::common::JsonBudget;
  using quorvy::common::parse_json;
  struct Case {
    std::string text;
    JsonBudget budget;
    std::string error;  // empty: read
  };
  // Begins with one zero, and the loop adds 999 more, each with its comma in front.
  std::string zeros = "[0";
  for (int i = 1; i < 1000; ++i) zeros += ",0";
  zeros += "]";  // 1001 values with the array
  const Case cases[] = {
      {zeros, {.values = 1001}, ""},
      {zeros, {.values = 1000}, "JSON holds more than 1000 values"},
      {R"({"a":{"b":[1,2,{}]}})", {.values = 6}, ""},
      {R"({"a":{"b":[1,2,{}]}})", {.values = 5}, "JSON holds more than 5 values"},
      // Member names count as text, as strings do.
      {R"({"abc":"defg"})", {.text_bytes = 7}, ""},
      {R"({"abc":"defg"})", {.text_bytes = 6}, "JSON holds more than 6 bytes of text"},
      {R"(["\u00e9\u00e9"])", {.text_bytes = 3}, "JSON holds more than 3 bytes of text"},
      {"[[[1]]]", {.depth = 3}, ""},
      {"[[[[1]]]]", {.depth = 3}, "JSON nested deeper than 3 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // The same budget goes to both parsers, so a value accepted by one cannot be too large for the
    // other.
    auto loose = parse_json(c.text, c.budget);
    auto strict = json::read(c.text, {.budget = c.budget});
    if (c.error.empty()) {
      ASSERT_TRUE(loose) << loose.error();
      ASSERT_TRUE(strict) << strict.error();
      // Both trees must also cost the same when measured afterwards, even though the strict one
      // keeps its numbers as text.
      EXPECT_EQ(quorvy::common::json_cost(*loose).values, quorvy::common::json_cost(*strict).values);
    } else {
      ASSERT_FALSE(loose);
      EXPECT_EQ(loose.error(), c.error);
      ASSERT_FALSE(strict);
      // The strict reader says where it stopped (or its own depth text).
      if (!c.error.starts_with("JSON nested")) EXPECT_TRUE(strict.error().starts_with(c.error + " at byte ")) << strict.error();
    }
  }
  // A budget applies with repeated keys refused too, and what was read costs what was counted.
  EXPECT_EQ(parse_json(zeros, {.values = 10}, quorvy::common::RepeatedKeys::refuse).error(),
            "JSON holds more than 10 values");
  // The values are the outer object, the array with its three members, and the empty object. The
  // text is "ab", "cd" and "e", 2 + 2 + 1 bytes.
  const auto cost = quorvy::common::json_cost(*parse_json(R"({"ab":["cd",1,null],"e":{}})"));
  EXPECT_EQ(cost.values, 6u);
  EXPECT_EQ(cost.text_bytes, 5u);
}

TEST(JsonBudget, ASpendAcrossValuesRefusesOnceTheirSumPasses) {
  using quorvy::common::JsonSpend;
  JsonSpend spend({.values = 10, .text_bytes = 100});
  EXPECT_TRUE(spend.add({6, 50}));
  // Reaching a limit is allowed: both sums now stand exactly at it, 10 values and 100 bytes, and a
  // single further byte is refused.
  EXPECT_TRUE(spend.add({4, 50}));
  EXPECT_FALSE(spend.add({0, 1}));
  EXPECT_EQ(spend.error(), "JSON holds more than 100 bytes of text");
  JsonSpend huge({.values = 10});
  // The largest count must not wrap the running sum round to a small number that would fit the
  // limit again.
  EXPECT_FALSE(huge.add({std::numeric_limits<std::size_t>::max(), 0}));
  EXPECT_FALSE(huge.add({std::numeric_limits<std::size_t>::max(), 0})) << "saturates, never wraps";
}
