// The key block's format, version gate and wrap slots.

#include <gtest/gtest.h>

#include "support.hpp"

using namespace quorvy::vault_core;
using namespace quorvy::vault_core::test;

namespace {

// Written without spaces and in the member order that serialising gives back, because tests
// compare the text byte for byte. The ct value can be a plain "x" since these tests only parse and
// rewrite it.
constexpr std::string_view kWrap =
    R"({"alg":"argon2id","mCostKib":8,"tCost":1,"pCost":1,"norm":"nfc","salt":"AQEBAQEBAQEBAQEBAQEBAQ==","nonce":"AgICAgICAgICAgIC","ct":"x","createdAt":"2024-01-01T00:00:00Z"})";

// Without wraps the block gets a single "pass" slot holding kWrap. Text in extra_top goes straight
// before the closing brace, so it must start with its own comma.
std::string block_text(std::string_view extra_top = "", std::string_view wraps = "") {
  std::string w = wraps.empty() ? std::string(R"({"pass":)") + std::string(kWrap) + "}" : std::string(wraps);
  return std::string(R"({"v":1,"keyCheck":"kc","epoch":1,"updatedAt":"2024-01-01T00:00:00Z","wraps":)") + w +
         std::string(extra_top) + "}";
}

}  // namespace

TEST(VaultKdf, RoundTripKeepsUnknownMembersAndOrder) {
  // Cuts off the closing brace of kWrap and appends an unknown member plus a new brace. Here "z"
  // stands before "a" and the number is 1.50, so sorting members or reformatting numbers would
  // show up in the comparison.
  const std::string wrap_with_extra =
      std::string(kWrap).substr(0, std::string(kWrap).size() - 1) + R"(,"hint":{"z":1,"a":[1.50]}})";
  const std::string text = std::string(R"({"v":1,"keyCheck":"kc","epoch":1,"updatedAt":"u","wraps":{"recovery":)") +
                           wrap_with_extra + R"(,"pass":)" + std::string(kWrap) +
                           R"(},"rekeyProof":[],"zeta":1e2,"alpha":null})";
  auto block = VaultKdf::parse(parse(text));
  // Two layers are checked: the outer one says that parsing succeeded, the inner one that there
  // was a block at all.
  ASSERT_TRUE(block && *block);
  const Json out = (*block)->to_value().value();
  // Empty lists are left out; unknown members follow, in the order read.
  EXPECT_EQ(compact(out), std::string(R"({"v":1,"keyCheck":"kc","epoch":1,"updatedAt":"u","wraps":{"recovery":)") +
                              wrap_with_extra + R"(,"pass":)" + std::string(kWrap) + R"(},"zeta":1e2,"alpha":null})");

  // Reading a slot has the same two layers: value() unwraps the success, and what remains may
  // still be empty.
  auto recovery = (*block)->wrap("recovery").value();
  ASSERT_TRUE(recovery);
  EXPECT_EQ(compact(recovery->to_value()), wrap_with_extra);

  // Replacing "pass" keeps the slot order recovery, pass.
  VaultKdf copy = (*block)->clone();
  // The stars peel off the parse result's optional and then the slot's optional, giving a separate
  // Wrap that can be edited without touching the block.
  Wrap replaced = *(*block)->wrap("pass").value();
  replaced.ct = "new";
  ASSERT_TRUE(copy.set_wrap("pass", replaced));
  // Slots keep their places when overwritten. Had "pass" been removed and added again, the order
  // alone would not tell, so the check on the first key guards "recovery" in front.
  const Json wraps = copy.to_value().value()["wraps"];
  EXPECT_EQ(wraps.begin().key(), "recovery");
  EXPECT_EQ(wraps["pass"]["ct"], "new");
  EXPECT_EQ((*block)->wrap("pass").value()->ct, "x");  // the copy is deep
}

TEST(VaultKdf, VersionGateAndRefusals) {
  struct Case {
    std::string text;
    WrapError::Kind kind;
    // Only the start is compared, as the parser may add its own detail after the colon.
    std::string message_start;
  };
  // A block with nothing but version 3 asks for an update and does not complain about missing
  // members, so the version is judged first. Version 0 is a readable number that is unsupported,
  // while -1, 2.5 and "1" count as unparseable. The last case is well formed but breaks a rule
  // between members, which makes it Corrupt.
  const Case cases[] = {
      {R"({"v":3})", WrapError::Kind::UpdateRequired, "kdf block version 3 is newer than this build (2)"},
      {R"({"v":0,"keyCheck":"k","epoch":0,"updatedAt":"u","wraps":{}})", WrapError::Kind::Unsupported,
       "kdf block version 0 unsupported"},
      {R"({"v":-1,"keyCheck":"k","epoch":0,"updatedAt":"u","wraps":{}})", WrapError::Kind::Unsupported,
       "kdf block unparseable: "},
      {R"({"v":2.5,"keyCheck":"k","epoch":0,"updatedAt":"u","wraps":{}})", WrapError::Kind::Unsupported,
       "kdf block unparseable: "},
      {R"({"v":"1","keyCheck":"k","epoch":0,"updatedAt":"u","wraps":{}})", WrapError::Kind::Unsupported,
       "kdf block unparseable: "},
      {R"({"v":1,"keyCheck":"k","updatedAt":"u","wraps":{}})", WrapError::Kind::Unsupported,
       "kdf block unparseable: missing member \"epoch\""},
      {R"({"v":1,"keyCheck":"k","epoch":1,"updatedAt":"u","wraps":[]})", WrapError::Kind::Unsupported,
       "kdf block unparseable: "},
      {R"({"v":1,"keyCheck":"k","epoch":1,"updatedAt":"u","wraps":{},"prev":[{"from":1,"to":2,"nonce":"n","ct":"c"}]})",
       WrapError::Kind::Corrupt, "a v1 kdf block cannot carry a re-key chain"},
  };
  for (const auto& c : cases) {
    auto r = VaultKdf::parse(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.message_start)) << r.error().text();
  }
  EXPECT_EQ(VaultKdf::parse(parse(R"({"v":3})")).error().to_unlock_token(), "vault_update_required");
  // JSON null and an absent value both succeed with no block; having no key block is not an error.
  EXPECT_FALSE(VaultKdf::parse(Json(nullptr)).value().has_value());
  EXPECT_FALSE(VaultKdf::parse(std::optional<Json>()).value().has_value());
}

TEST(VaultKdf, SlotsAbsentNullOrMalformed) {
  // The malformed "recovery" slot does not stop the block from parsing. Its error appears only
  // when that slot is asked for, so the other slots stay usable.
  auto block = VaultKdf::parse(parse(block_text("", R"({"pass":null,"recovery":5})"))).value();
  ASSERT_TRUE(block);
  // A null slot reads the same as one that is not there: success with no wrap.
  EXPECT_FALSE(block->wrap("pass").value());
  EXPECT_FALSE(block->wrap("other").value());
  auto bad = block->wrap("recovery");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), WrapError::Kind::Corrupt);
  EXPECT_TRUE(bad.error().text().starts_with("wrap recovery unparseable: ")) << bad.error().text();
}

TEST(VaultKdf, ChainMembersAsWritten) {
  const std::string text =
      R"({"v":2,"keyCheck":"k","epoch":2,"updatedAt":"u","wraps":{},"rekeyProof":[{"from":1,"epoch":2,"keyCheck":"k","proof":"p","extra":1}],"prev":[{"from":1,"to":2,"nonce":"n","ct":"c"},{"from":1,"to":2,"nonce":"n","ct":"c","at":"t"}]})";
  auto block = VaultKdf::parse(parse(text)).value();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->effective_epoch(), 2u);
  // Proof entries lose unknown members, here "extra", unlike the block itself and its wraps, which
  // keep theirs. The optional "at" is written only where it was read, and two links with the same
  // from and to both survive.
  EXPECT_EQ(
      compact(block->to_value().value()),
      R"({"v":2,"keyCheck":"k","epoch":2,"updatedAt":"u","wraps":{},"rekeyProof":[{"from":1,"epoch":2,"keyCheck":"k","proof":"p"}],"prev":[{"from":1,"to":2,"nonce":"n","ct":"c"},{"from":1,"to":2,"nonce":"n","ct":"c","at":"t"}]})");
  // A v1 block without any chain reports its own epoch.
  auto v1 = VaultKdf::parse(parse(block_text())).value();
  EXPECT_EQ(v1->effective_epoch(), 1u);
}

TEST(VaultKdf, ParseTextIsStrict) {
  // Blank text is treated like null, as the absence of a block.
  EXPECT_FALSE(VaultKdf::parse_text("  ").value().has_value());
  EXPECT_FALSE(VaultKdf::parse_text("null").value().has_value());
  EXPECT_TRUE(VaultKdf::parse_text(block_text()).value().has_value());
  // The duplicate is refused before the version gate runs. Picking either value would give a
  // different outcome: 1 would go on to the missing members, 3 would ask for an update.
  auto dup = VaultKdf::parse_text(R"({"v":1,"v":3})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), WrapError::Kind::Unsupported);
  EXPECT_TRUE(dup.error().text().starts_with("kdf block unparseable: duplicate member name")) << dup.error().text();
  EXPECT_EQ(VaultKdf::parse_text(R"({"v":3})").error().to_unlock_token(), "vault_update_required");
}
