// Sync payloads, padding and the summary envelope.

#include <gtest/gtest.h>

#include "support.hpp"

using namespace quorvy::vault_core;
using namespace quorvy::vault_core::test;

namespace {
// An object whose compact form is exactly n bytes: {"k":"xxx..."} is 8 + len bytes.
Json object_of_length(std::size_t n) {
  // n must be at least 8, since n - 8 is unsigned and would wrap around below that. For n = 9 the
  // value is a single x.
  Json o = Json::object();
  o["k"] = std::string(n - 8, 'x');
  return o;
}
}  // namespace

TEST(PadToBlock, Boundaries) {
  ASSERT_EQ(compact(object_of_length(247)).size(), 247u);
  const Json a = wire::pad_to_block(object_of_length(247));
  // An empty pad member costs 9 bytes, the comma and "pad":"" together. 247 + 9 is exactly 256, so
  // no filler is needed.
  EXPECT_EQ(a["pad"], "");
  EXPECT_EQ(compact(a).size(), 256u);
  const Json b = wire::pad_to_block(object_of_length(248));
  // One byte more gives 248 + 9 = 257, which no longer fits one block, and 255 spaces or other
  // filler bytes bring it to 512.
  EXPECT_EQ(b["pad"].get<std::string>().size(), 255u);
  EXPECT_EQ(compact(b).size(), 512u);
  // 13 shares no factor with 256, so the lengths fall at different offsets within a block and also
  // cross several block boundaries.
  for (std::size_t n = 9; n < 700; n += 13) EXPECT_EQ(compact(wire::pad_to_block(object_of_length(n))).size() % 256, 0u) << n;
  // An array or a string has no place for a pad member, so it comes back unchanged.
  EXPECT_EQ(compact(wire::pad_to_block(parse("[1,2]"))), "[1,2]");
  EXPECT_EQ(compact(wire::pad_to_block(Json("s"))), "\"s\"");
  Json with_pad = parse(R"({"pad":"  ","z":1})");
  EXPECT_EQ(wire::pad_to_block(with_pad).begin().key(), "pad");  // replaced where it stands
}

TEST(ItemPayload, EncodeAndChecks) {
  const wire::ItemPayload p{"N", "C", "MN", "MC"};
  // The type decides the version: "passkey" gives 2 and the other types here give 1. The match is
  // exact, so the capital in "Passkey" makes it an ordinary type.
  EXPECT_EQ(p.encode("passkey"), R"({"v":2,"n":"N","c":"C","mn":"MN","mc":"MC"})");
  EXPECT_EQ(p.encode("password"), R"({"v":1,"n":"N","c":"C","mn":"MN","mc":"MC"})");
  EXPECT_EQ(p.encode("Passkey"), R"({"v":1,"n":"N","c":"C","mn":"MN","mc":"MC"})");

  // The version is judged before the members. This payload also lacks three of the four ciphertext
  // members, yet the error asks for an update.
  EXPECT_EQ(wire::parse_item_payload(R"({"v":3,"n":"a"})").error(),
            "vault_update_required: payload version 3 is newer than this build");
  // The version must be a positive JSON integer. 1.0 is refused although it equals 1, and a
  // payload without a version gets the same message.
  for (std::string_view bad : {R"({"v":0})", R"({"v":-1})", R"({"v":1.5})", R"({"v":"1"})", R"({"n":"a"})", R"({"v":1.0})"})
    EXPECT_EQ(wire::parse_item_payload(bad).error(), "vault payload version unsupported") << bad;
  EXPECT_TRUE(wire::parse_item_payload("{").error().starts_with("vault payload corrupt: "));
  // A repeated member is refused, so two readers cannot take different values from the same
  // payload.
  EXPECT_TRUE(wire::parse_item_payload(R"({"v":1,"v":1})").error().starts_with("vault payload corrupt: "));

  auto empty = wire::parse_item_payload(R"({"v":1})").value();
  // A payload with none of the four members is valid and simply carries no ciphertext; the sweep
  // skips such rows.
  EXPECT_FALSE(empty.n || empty.c || empty.mn || empty.mc);
  // Once one of the four is there, the other three are required. The error names the first absent
  // one in the order n, c, mn, mc.
  EXPECT_EQ(wire::parse_item_payload(R"({"v":1,"c":"x"})").error(), "vault payload missing n");
  EXPECT_EQ(wire::parse_item_payload(R"({"v":1,"n":"","c":"","mn":""})").error(), "vault payload missing mc");
  auto four = wire::parse_item_payload(R"({"v":2,"n":"","c":"","mn":"","mc":""})").value();
  EXPECT_EQ(four.v, 2u);
  // Presence counts and not length: four empty strings are a complete set.
  EXPECT_TRUE(four.has_ciphertexts());
  EXPECT_EQ(*four.mc, "");
  EXPECT_TRUE(wire::ItemPayload::decode("[").error().starts_with("vault payload is not JSON: "));
}

TEST(MetaPayload, EncodeAndDecode) {
  wire::MetaPayload m{"SN", "SC", parse(R"({"v":1,"z":1.50})")};
  const std::string text = m.encode();
  // 1.50 must not turn into 1.5: the key block is carried with its number text as written. The
  // block also stands before sn and sc, whatever the order of the struct's members.
  EXPECT_EQ(text, R"({"v":1,"kdf":{"v":1,"z":1.50},"sn":"SN","sc":"SC"})");
  auto back = wire::MetaPayload::decode(text).value();
  EXPECT_EQ(compact(back.kdf), R"({"v":1,"z":1.50})");
  // An absent kdf decodes to null and is no error, while sn and sc are required. A member of the
  // wrong type, such as a number for sn, is reported as missing.
  EXPECT_TRUE(wire::MetaPayload::decode(R"({"sn":"a","sc":"b"})").value().kdf.is_null());
  EXPECT_EQ(wire::MetaPayload::decode(R"({"sn":5,"sc":"b"})").error(), "vault meta payload missing sn");
  EXPECT_EQ(wire::MetaPayload::decode(R"({"sn":"a"})").error(), "vault meta payload missing sc");
  EXPECT_TRUE(wire::MetaPayload::decode("x").error().starts_with("vault meta payload is not JSON: "));
}

TEST(WithSummary, MembersByType) {
  // The envelope starts with stale summary members and an old pad. The call must drop these, keep
  // type, name and rev in their order, and append fresh values, so sv goes from 9 to 1.
  const Json env = parse(R"({"type":"password","u":["old"],"name":"n","sv":9,"pad":"  ","rev":2})");
  const Json data = parse(R"({"url":" https://a.example ","username":" me ","totp":"  ","passkeys":[1,2,3],"folder":" Work "})");
  Json out = envelope::with_summary(env, data);
  EXPECT_EQ(compact(out).size() % 256, 0u);
  // The pad is removed after the length check because its size depends on all other members and
  // would hide what is compared.
  quorvy::common::json::remove_member(out, "pad");
  // Blanks count as absent for totp, so tk is false. The url and username keep their outer spaces,
  // but the folder is trimmed.
  EXPECT_EQ(compact(out),
            R"({"type":"password","name":"n","rev":2,"sv":1,"u":[" https://a.example "],"un":" me ","tk":false,"pk":3,"f":"Work"})");

  Json blank = envelope::with_summary(parse(R"({"type":"password"})"), parse(R"({"url":"  ","totp":"x"})"));
  quorvy::common::json::remove_member(blank, "pad");
  // A blank url gives an empty list, and an absent username or folder gives null, so the members
  // are there even without a value.
  EXPECT_EQ(compact(blank), R"({"type":"password","sv":1,"u":[],"un":null,"tk":true,"pk":0,"f":null})");

  Json passkey = envelope::with_summary(parse(R"({"type":"passkey"})"),
                                        parse(R"({"rpId":" site.example ","userName":" u ","loginId":"L","passkeys":[1,2]})"));
  quorvy::common::json::remove_member(passkey, "pad");
  EXPECT_EQ(compact(passkey), R"({"type":"passkey","sv":1,"u":["https://site.example"],"un":"u","pk":1,"l":"L","f":null})");

  // An unknown type, no type and an envelope that is not an object all get just sv and the folder.
  // The url in the data is left out, since no rule for the type says how to show it.
  for (std::string_view e : {R"({"type":"note"})", R"({"name":"x"})", "[1]"}) {
    Json other = envelope::with_summary(parse(e), parse(R"({"url":"x","folder":"F"})"));
    quorvy::common::json::remove_member(other, "pad");
    const std::string s = compact(other);
    EXPECT_TRUE(s.ends_with(R"("sv":1,"f":"F"})")) << s;
    EXPECT_EQ(s.find("\"u\""), std::string::npos);
  }
}
