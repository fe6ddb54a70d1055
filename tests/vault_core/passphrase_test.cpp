// Passphrase policy, recovery words and secret normalisation.

#include <gtest/gtest.h>

#include <set>

#include "support.hpp"

using namespace quorvy::vault_core;
namespace vault_key = quorvy::vault_key;

TEST(Passphrase, RulesInOrder) {
  // Five characters of four bytes each, 20 bytes in all.
  const std::string four_byte = "\xf0\x9f\x98\x80\xf0\x9f\x98\x81\xf0\x9f\x98\x82\xf0\x9f\x98\x83\xf0\x9f\x98\x84";
  // The first rule that applies gives the reason: 1025 equal letters also lack variety, but the
  // byte cap is reported. The floor is 12 characters, not bytes, so eleven accented letters fail
  // with 22 bytes while twelve emoji pass. Five distinct characters suffice, four do not. The
  // blocklist matches the whole passphrase regardless of case, the product name matches anywhere
  // inside.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {std::string(1025, 'a'), "over the byte cap"},
      {"abcdefghijk", "under the character floor"},
      {"\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2\xc3\xa4\xc3\xae\xc3\xaf\xc3\xb4\xc3\xb6", "under the character floor"},
      {four_byte + four_byte + "\xf0\x9f\x98\x80\xf0\x9f\x98\x81", std::nullopt},
      {"abcdefghijk ", "leading or trailing whitespace"},
      {"\xc2\xa0" "abcdefghijk", "leading or trailing whitespace"},
      {"aabbccddaabb", "too few distinct characters"},
      {"aabbccddeeaa", std::nullopt},
      {"PASSWORD1234", "on the blocklist"},
      {"xpassword1234x", std::nullopt},
      {"my QuOrVy vault key", "contains the product name"},
      {"Jane.Doe-Secret", "equals the account email local part"},
  };
  for (const auto& [pass, reason] : cases) {
    // Just one entry supplies an email local part, in lower case, to show that the comparison
    // ignores ASCII case.
    const auto local = pass == "Jane.Doe-Secret" ? std::optional<std::string_view>("jane.doe-secret") : std::nullopt;
    EXPECT_EQ(passphrase::weakness(pass, local), reason) << pass;
  }
  EXPECT_EQ(passphrase::weakness("Jane.Doe-Secret", std::nullopt), std::nullopt);
  // Only ASCII letters fold when comparing with the local part.
  EXPECT_EQ(passphrase::weakness("\xc3\x89mile-and-more", "\xc3\xa9mile-and-more"), std::nullopt);
  // An empty local part is ignored.
  EXPECT_EQ(passphrase::weakness("Jane.Doe-Secret", ""), std::nullopt);

  EXPECT_TRUE(vault_key::validate_passphrase("a fine long passphrase"));
  // The specific reason is replaced by one token for callers.
  EXPECT_EQ(vault_key::validate_passphrase("short").error(), "passphrase_weak");
}

TEST(RecoveryWords, ListAndPhraseRecognition) {
  // Counting the set rather than the list also catches a duplicate word, which would make the set
  // smaller.
  ASSERT_EQ(words::word_set().size(), 2048u);
  EXPECT_EQ(words::word_list().front(), "abandon");
  EXPECT_EQ(words::word_list().back(), "zoo");
  const std::string twelve = "abandon ability able about above absent absorb abstract absurd abuse access accident";
  // Recognition needs exactly twelve words, all from the list: thirteen, eleven or one misspelling
  // fail.
  EXPECT_TRUE(words::looks_like_recovery_phrase(twelve));
  EXPECT_FALSE(words::looks_like_recovery_phrase(twelve + " zoo"));
  EXPECT_FALSE(words::looks_like_recovery_phrase(twelve.substr(0, twelve.rfind(' '))));
  EXPECT_FALSE(words::looks_like_recovery_phrase(
      "abandon ability able about above absent absorb abstract absurd abuse access accidnt"));
  const std::string upper = "ABANDON ABILITY ABLE ABOUT ABOVE ABSENT ABSORB ABSTRACT ABSURD ABUSE ACCESS ACCIDENT";
  // The check does not fold case itself, so input has to go through normalize_phrase first.
  EXPECT_FALSE(words::looks_like_recovery_phrase(upper));
  EXPECT_TRUE(words::looks_like_recovery_phrase(normalize::normalize_phrase(upper).view()));

  auto a = vault_key::generate_recovery_words().value();
  auto b = vault_key::generate_recovery_words().value();
  ASSERT_EQ(a.size(), 12u);
  EXPECT_NE(a, b);
  for (const auto& w : a) EXPECT_TRUE(words::word_set().contains(w)) << w;
}

TEST(Normalize, PhraseAndNfc) {
  EXPECT_EQ(normalize::normalize_phrase("  Zoo\tZONE  zero\n").view(), "zoo zone zero");
  // The ideographic space U+3000 counts as whitespace too, so only blanks give an empty phrase.
  EXPECT_EQ(normalize::normalize_phrase(" \t\xe3\x80\x80 ").view(), "");
  // Full per-character mapping: U+0130 lowers to "i" plus a combining dot; a
  // capital sigma lowers to a plain sigma, never the final form.
  EXPECT_EQ(normalize::normalize_phrase("\xc4\xb0" "X \xce\xa3\xce\xa3").view(), "i\xcc\x87x \xcf\x83\xcf\x83");

  // "nfc" only composes characters, here e plus a combining accent into one letter, and leaves the
  // outer spaces alone. "words" trims, folds case and collapses gaps.
  EXPECT_EQ(normalize::normalize_for("nfc", " e\xcc\x81 ").value().view(), " \xc3\xa9 ");
  EXPECT_EQ(normalize::normalize_for("words", " A  B ").value().view(), "a b");
  // An unknown normalisation name is refused, as a fallback would derive a different key from the
  // same secret.
  auto other = normalize::normalize_for("nfkc", "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), WrapError::Kind::Unsupported);
  EXPECT_EQ(other.error().text(), "wrap normalization \"nfkc\" unsupported");
}
