// Wrap associated data, the key check, sealing and opening wraps and blocks.

#include <gtest/gtest.h>

#include <functional>

#include "common/base64.hpp"
#include "support.hpp"

using namespace quorvy::vault_core;
using namespace quorvy::vault_core::test;

namespace {
constexpr std::string_view kVault = "v-1";
constexpr std::string_view kPass = "correct horse battery staple";
constexpr std::string_view kRecovery =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
}  // namespace

TEST(WrapAad, BytesForBothVersions) {
  const std::string v1 = text(wrap::wrap_aad_for(1, "abc", "pass", 7).value());
  // The literal is split before abc because a, b and c are hex digits and would be read as part of
  // the \x1f escape.
  EXPECT_EQ(v1, std::string("quorvy-vault-kek-wrap:v1\x1f" "abc\x1fpass"));
  EXPECT_EQ(v1.size(), 33u);
  // Version 0 yields the same bytes as version 1, and neither uses the epoch: 9 and 7 make no
  // difference.
  EXPECT_EQ(wrap::wrap_aad_for(0, "abc", "pass", 9).value(), wrap::wrap_aad_for(1, "abc", "pass", 7).value());
  const std::string v2 = text(wrap::wrap_aad_for(2, "abc", "pass", 7).value());
  EXPECT_EQ(v2, std::string("quorvy-vault-kek-wrap:v2\x1f" "abc\x1fpass\x1f" "7"));
  // Version 2 appends a separator and the epoch, two bytes more than the 33 of version 1.
  EXPECT_EQ(v2.size(), 35u);
  // An id that contains the separator is refused, since it could move the field boundaries and
  // make two different inputs give the same bytes.
  EXPECT_FALSE(wrap::wrap_aad_for(1, "a\x1f" "b", "pass", 1));
}

TEST(KeyCheck, IsBase64OfADomainSeparatedDigest) {
  const std::string kc = wrap::key_check(kVault, dek_of(1));
  // 32 bytes in padded base64 take 44 characters and end in one equals sign. Vault id and key both
  // enter the digest, as the two comparisons below show.
  EXPECT_EQ(kc.size(), 44u);
  EXPECT_TRUE(kc.ends_with("="));
  EXPECT_NE(kc, wrap::key_check("v-2", dek_of(1)));
  EXPECT_NE(kc, wrap::key_check(kVault, dek_of(2)));
}

TEST(OpenWithSecret, PassphraseAndRecoveryPhraseOpen) {
  const Dek key = dek_of(9);
  const VaultKdf block = v1_block(kVault, key, kPass, kRecovery);
  auto by_pass = open::open_with_secret(kVault, block, kPass);
  ASSERT_TRUE(by_pass);
  EXPECT_EQ(by_pass->slot, "pass");
  EXPECT_TRUE(by_pass->dek.equals(key));

  // Capitals, tabs and double spaces: the "words" normalisation absorbs them.
  auto by_words = open::open_with_secret(
      kVault, block, "  ABANDON Ability\table  about above absent absorb abstract absurd abuse access ACCIDENT\n");
  ASSERT_TRUE(by_words);
  EXPECT_EQ(by_words->slot, "recovery");
  EXPECT_TRUE(by_words->dek.equals(key));

  // Normalisation evens out case and spacing but not order: the same twelve words with the first
  // two swapped are another secret.
  auto reordered = open::open_with_secret(
      kVault, block, "ability abandon able about above absent absorb abstract absurd abuse access accident");
  ASSERT_FALSE(reordered);
  EXPECT_EQ(reordered.error().token, "bad_passphrase");
  // Notes are for damaged wraps. A secret that simply does not fit leaves none, so the caller can
  // tell a typing error from a broken block.
  EXPECT_TRUE(reordered.error().notes.empty());

  auto wrong = open::open_with_secret(kVault, block, "correct horse battery stapler");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().token, "bad_passphrase");
}

TEST(OpenWithSecret, PassphraseMadeOfListWordsStillOpens) {
  const Dek key = dek_of(3);
  const std::string words = "zoo zone zero youth young you yellow year yard wrong write wrist";
  // This passphrase has the shape of a recovery phrase. The shape must not send it to the recovery
  // slot alone, or its owner could not open the vault.
  const VaultKdf block = v1_block(kVault, key, words, kRecovery);
  auto opened = open::open_with_secret(kVault, block, words);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->slot, "pass");
}

TEST(OpenBlockWrap, BoundToVaultSlotAndEpoch) {
  const Dek key = dek_of(5);
  const VaultKdf block = v1_block(kVault, key, kPass, kRecovery);
  const Wrap pass = *block.wrap("pass").value();
  // The passphrase is right and the wrap intact, but the slot name is part of the associated data,
  // so authentication fails. That failure looks the same as a wrong secret, hence BadPassphrase
  // and not Corrupt.
  EXPECT_EQ(wrap::open_block_wrap(kVault, "recovery", block, pass, kPass).error().kind(),
            WrapError::Kind::BadPassphrase);
  EXPECT_EQ(wrap::open_block_wrap("v-2", "pass", block, pass, kPass).error().kind(), WrapError::Kind::BadPassphrase);

  // Version 1: the epoch does not enter the associated data.
  VaultKdf raised = block.clone();
  // A version-1 wrap still opens after the block's epoch changes from 1 to 5.
  raised.epoch = 5;
  EXPECT_TRUE(wrap::open_block_wrap(kVault, "pass", raised, pass, kPass));

  // Version 2: it does.
  VaultKdf v2 = block.clone();
  v2.v = 2;
  v2.epoch = 7;
  // The wrap has to be sealed for the version and epoch that the block states, since opening takes
  // both from the block and not from the wrap.
  auto w2 = wrap::seal_wrap_for(2, 7, kVault, "pass", kPass, key, kCheap, "t", bytes_of<16>(1), bytes_of<12>(2));
  ASSERT_TRUE(w2);
  EXPECT_TRUE(wrap::open_block_wrap(kVault, "pass", v2, *w2, kPass));
  // The wrap was sealed with epoch 7 in its associated data and the block now supplies 8, so the
  // right passphrase no longer opens it.
  v2.epoch = 8;
  EXPECT_EQ(wrap::open_block_wrap(kVault, "pass", v2, *w2, kPass).error().kind(), WrapError::Kind::BadPassphrase);
}

TEST(OpenBlockWrap, RefusalsWithoutDerivationAndCorruption) {
  const Dek key = dek_of(5);
  const VaultKdf block = v1_block(kVault, key, kPass, kRecovery);
  const Wrap good = *block.wrap("pass").value();
  struct Case {
    std::function<void(Wrap&)> change;
    WrapError::Kind kind;
    std::string message;
  };
  // Each case changes one field of a good wrap. Unsupported covers algorithms, costs and
  // normalisations outside the accepted set, and Corrupt covers fields that do not decode or have
  // the wrong length. The ciphertext cut to 60 characters is still whole base64 groups and decodes
  // to 45 bytes, where a 32-byte key and 16 more bytes are expected.
  const Case cases[] = {
      {[](Wrap& w) { w.alg = "scrypt"; }, WrapError::Kind::Unsupported, "wrap alg \"scrypt\" unsupported"},
      {[](Wrap& w) { w.t_cost = 25; }, WrapError::Kind::Unsupported, "wrap cost out of range (m=8 t=25 p=1)"},
      {[](Wrap& w) { w.m_cost_kib = 262145; }, WrapError::Kind::Unsupported,
       "wrap cost out of range (m=262145 t=1 p=1)"},
      {[](Wrap& w) { w.p_cost = 17; }, WrapError::Kind::Unsupported, "wrap cost out of range (m=8 t=1 p=17)"},
      {[](Wrap& w) { w.m_cost_kib = 7; }, WrapError::Kind::Unsupported, "wrap cost out of range (m=7 t=1 p=1)"},
      {[](Wrap& w) { w.norm = "nfkc"; }, WrapError::Kind::Unsupported, "wrap normalization \"nfkc\" unsupported"},
      {[](Wrap& w) { w.salt = quorvy::common::base64::encode(std::string_view("fifteen bytes!!")); },
       WrapError::Kind::Corrupt, "wrap salt is 15 bytes, expected 16"},
      {[](Wrap& w) { w.nonce = "AgICAgICAgICAh=="; }, WrapError::Kind::Corrupt, "wrap nonce not base64: non-zero trailing bits"},
      {[](Wrap& w) { w.ct = w.ct.substr(0, 60); }, WrapError::Kind::Corrupt, "wrap ciphertext is 45 bytes, expected 48"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up and each message points to one
    // field.
    Wrap w = good;
    c.change(w);
    auto r = wrap::open_block_wrap(kVault, "pass", block, w, kPass);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  Wrap lanes = good;
  lanes.p_cost = 16;  // accepted range; the derivation then fails the tag at m=8 < 8*16
  EXPECT_TRUE(wrap::open_block_wrap(kVault, "pass", block, lanes, kPass).error().text().starts_with("argon2 params invalid: "));

  // Secrets: 1025 bytes are refused as a wrong secret, 1024 are tried.
  EXPECT_EQ(wrap::open_block_wrap(kVault, "pass", block, good, std::string(1025, 'a')).error().kind(),
            WrapError::Kind::BadPassphrase);
  EXPECT_EQ(wrap::open_block_wrap(kVault, "pass", block, good, std::string(1024, 'a')).error().kind(),
            WrapError::Kind::BadPassphrase);

  VaultKdf changed = block.clone();
  // The passphrase still opens the wrap, but the key that comes out does not match the block's key
  // check. This counts as corruption and not as a wrong passphrase, because the secret was right.
  changed.key_check = wrap::key_check(kVault, dek_of(6));
  auto r = open::open_with_secret(kVault, changed, kPass);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token, "vault_kdf_corrupt");
  // The recovery wrap does not open with this passphrase either, but a plain mismatch adds no
  // note, so just the pass wrap is listed.
  ASSERT_EQ(r.error().notes.size(), 1u);
  EXPECT_EQ(r.error().notes[0].second, "wrap pass refused (unwrapped key does not match keyCheck)");
}

TEST(OpenWithSecret, FirstFaultDecidesTheToken) {
  const Dek key = dek_of(5);
  VaultKdf block = v1_block(kVault, key, kPass, kRecovery);
  Wrap damaged = *block.wrap("pass").value();
  damaged.salt = quorvy::common::base64::encode(std::string_view("fifteen bytes!!"));
  ASSERT_TRUE(block.set_wrap("pass", damaged));
  // The secret fits neither slot. The pass wrap is damaged and the recovery wrap merely does not
  // open, and the damage decides the token: bad_passphrase would blame the user for a broken
  // block.
  auto r = open::open_with_secret(kVault, block, "a wrong passphrase");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token, "vault_kdf_corrupt");
  ASSERT_EQ(r.error().notes.size(), 1u);
  EXPECT_EQ(r.error().notes[0].first, "pass");
  EXPECT_EQ(r.error().notes[0].second, "wrap pass refused (wrap salt is 15 bytes, expected 16)");

  // A wrap that is not an object adds a second note and does not stop the call. Notes follow the
  // order of the attempts, with pass before recovery.
  block.wraps["recovery"] = 5;
  auto unreadable = open::open_with_secret(kVault, block, "a wrong passphrase");
  EXPECT_EQ(unreadable.error().notes.size(), 2u);
  EXPECT_TRUE(unreadable.error().notes[1].second.starts_with("wrap recovery unreadable (wrap recovery unparseable: "));

  VaultKdf empty = block.clone();
  // Without wraps there is nothing to try and nothing damaged, so the result is the same as for a
  // wrong secret.
  empty.wraps = Json::object();
  auto none = open::open_with_secret(kVault, empty, kPass);
  EXPECT_EQ(none.error().token, "bad_passphrase");
  EXPECT_TRUE(none.error().notes.empty());
}
