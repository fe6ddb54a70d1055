// The re-key chain: new epochs, the key ring, proofs, sweep and prune.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support.hpp"

using namespace quorvy::vault_core;
using namespace quorvy::vault_core::test;
namespace b64 = quorvy::common::base64;

namespace {

constexpr std::string_view kVault = "vault-7";
constexpr std::string_view kPass = "a long enough passphrase";
constexpr std::string_view kWords = "zoo zone zero youth young you yellow year yard wrong write wrist";

// keys runs parallel to blocks: keys[i] is the data key that blocks[i] wraps. chain_of(n) fills n
// + 1 of each, so chain_of(2) ends with blocks[2] and keys[2] at epoch 3.
struct Chain {
  std::vector<VaultKdf> blocks;  // blocks[i] is epoch i + 1
  std::vector<Dek> keys;
};

// A version-1 vault and `rekeys` re-keys of it, one month apart.
Chain chain_of(int rekeys) {
  Chain c;
  c.keys.push_back(dek_of(10));
  c.blocks.push_back(v1_block(kVault, c.keys[0], kPass, kWords));
  for (int i = 0; i < rekeys; ++i) {
    // 2592000 seconds are 30 days, so i = 0 gives 1700000000 and i = 1 gives 1702592000.
    // build_rekey stamps the outgoing key with this time, and the pruning tests measure age from
    // it.
    const std::string now = time::iso8601_from_unix(1700000000 + i * 2592000);
    // Each step re-keys from the back of both vectors, so block and key have to be pushed
    // together. Seeds 50, 60, 70 lie ten apart because fresh_for uses seed to seed + 5. No two
    // epochs therefore share a key, salt or nonce.
    auto next = rekey::build_rekey(kVault, c.blocks.back(), c.keys.back(), kPass, kWords, kCheap,
                                   fresh_for(static_cast<std::uint8_t>(50 + 10 * i), now));
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function that returns
    // a Chain does not allow.
    EXPECT_TRUE(next) << next.error();
    c.blocks.push_back(std::move(next->block));
    c.keys.push_back(std::move(next->key));
  }
  return c;
}

// Epochs in ring order with duplicates kept, so a comparison with a list checks the order and the
// number of entries at once.
std::vector<std::uint64_t> epochs(const KeyRing& ring) {
  std::vector<std::uint64_t> out;
  for (const auto& [e, k] : ring.entries) out.push_back(e);
  return out;
}

}  // namespace

TEST(RekeyBytes, PrevAadAndProof) {
  // The literal is split after \x1f because a hex escape takes in every hex digit that follows it,
  // and the epoch digits would become part of the escape.
  const std::string ad = text(rekey::prev_aad("v", 1, 2).value());
  EXPECT_EQ(ad, std::string("quorvy-vault-prev:v1\x1fv\x1f" "1\x1f" "2"));
  // 20 bytes of label, the one-byte id, two one-digit epochs and three separators make 26.
  EXPECT_EQ(ad.size(), 26u);
  const std::string p1 = rekey::proof_of(dek_of(1).bytes(), "v", 1, 2, "kc");
  const std::string p2 = rekey::proof_of(dek_of(2).bytes(), "v", 1, 2, "kc");
  // 32 bytes in padded base64 take 44 characters.
  EXPECT_EQ(p1.size(), 44u);
  EXPECT_NE(p1, p2);
}

TEST(BuildRekey, FirstAndSecondEpochs) {
  Chain c = chain_of(2);
  const VaultKdf& second = c.blocks[1];
  EXPECT_EQ(second.v, 2u);
  EXPECT_EQ(second.epoch, 2u);
  // Each re-key adds one proof and one previous key. The first leaves the link 1 to 2, and the
  // second appends to it, so prev runs from oldest to newest.
  ASSERT_EQ(second.rekey_proof.size(), 1u);
  EXPECT_EQ(second.rekey_proof[0].from, 1u);
  EXPECT_EQ(second.rekey_proof[0].epoch, 2u);
  ASSERT_EQ(second.prev.size(), 1u);
  EXPECT_EQ(second.prev[0].to, 2u);
  EXPECT_TRUE(second.prev[0].at.has_value());
  const VaultKdf& third = c.blocks[2];
  EXPECT_EQ(third.epoch, 3u);
  ASSERT_EQ(third.prev.size(), 2u);
  EXPECT_EQ(third.prev[0].from, 1u);
  EXPECT_EQ(third.prev[1].from, 2u);

  // Both secrets open the new block, under version-2 associated data.
  auto by_pass = open::open_with_secret(kVault, third, kPass);
  ASSERT_TRUE(by_pass);
  EXPECT_TRUE(by_pass->dek.equals(c.keys[2]));
  // A re-key wraps the new key for both secrets again. The slot name shows that the words went
  // through the recovery wrap and not through the passphrase wrap.
  EXPECT_EQ(open::open_with_secret(kVault, third, kWords)->slot, "recovery");

  // The stored block survives a round trip through JSON.
  auto reparsed = VaultKdf::parse(parse(compact(third.to_value().value()))).value();
  // Compact text is compared, so the member order has to survive the round trip as well as the
  // values.
  EXPECT_EQ(compact(reparsed->to_value().value()), compact(third.to_value().value()));

  // An epoch member of 0 on a version-1 block still goes to epoch 2.
  VaultKdf zero = c.blocks[0].clone();
  zero.epoch = 0;
  EXPECT_EQ(rekey::build_rekey(kVault, zero, c.keys[0], kPass, kWords, kCheap, fresh_for(90))->block.epoch, 2u);
}

TEST(BuildRekey, Refusals) {
  Chain c = chain_of(0);
  VaultKdf with_third = c.blocks[0].clone();
  // A re-key writes just the two wraps it has secrets for. A wrap in another slot still holds the
  // old key and is dropped, while an unknown member of the block is carried over.
  with_third.wraps["other"] = parse(R"({"x":1})");
  with_third.unknown["keep"] = 1;
  auto ok = rekey::build_rekey(kVault, with_third, c.keys[0], kPass, kWords, kCheap, fresh_for(70));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->block.wraps.size(), 2u);
  EXPECT_EQ(ok->block.wraps.begin().key(), "pass");
  EXPECT_EQ(ok->block.unknown["keep"], 1);

  // The held key must be the one the block was made for. dek_of(11) differs from the block's
  // dek_of(10), so the call stops before it builds an epoch from the wrong key.
  EXPECT_EQ(rekey::build_rekey(kVault, c.blocks[0], dek_of(11), kPass, kWords, kCheap, fresh_for(70)).error(),
            "rekey_wrong_key");
  RekeyFresh same = fresh_for(70);
  // The new key must differ from the old one, since otherwise the epoch would rise without any
  // change of key.
  same.new_key = c.keys[0];
  EXPECT_EQ(rekey::build_rekey(kVault, c.blocks[0], c.keys[0], kPass, kWords, kCheap, same).error(),
            "rekey_bad_randomness");
  RekeyFresh zero = fresh_for(70);
  // A default-constructed key is refused with the same error as a repeated one.
  zero.new_key = Dek();
  EXPECT_EQ(rekey::build_rekey(kVault, c.blocks[0], c.keys[0], kPass, kWords, kCheap, zero).error(),
            "rekey_bad_randomness");
  // 7 KiB is below the Argon2 minimum of 8 KiB for one lane. Just the prefix is compared, so the
  // wording of the detail after it may change.
  EXPECT_TRUE(rekey::build_rekey(kVault, c.blocks[0], c.keys[0], kPass, kWords, {7, 1, 1}, fresh_for(70))
                  .error()
                  .starts_with("argon2 params invalid: "));
}

TEST(KeyRing, ThreeRekeysGiveFourEpochsAndPruneKeepsTheNewest) {
  Chain c = chain_of(3);
  const VaultKdf& newest = c.blocks[3];
  auto ring = rekey::key_ring(kVault, newest, c.keys[3]).value();
  // The ring lists the newest epoch first, the reverse of prev. Epoch i + 1 therefore sits at
  // entries[3 - i]: for i = 0 that is entries[3], epoch 1.
  EXPECT_EQ(epochs(ring), (std::vector<std::uint64_t>{4, 3, 2, 1}));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(ring.entries[3 - i].second.equals(c.keys[i]));
    EXPECT_TRUE(ring.has_key_check(kVault, i + 1, wrap::key_check(kVault, c.keys[i])));
  }
  // A key check counts for its own epoch alone: the check of the epoch-1 key is in the ring but
  // does not match under epoch 2.
  EXPECT_FALSE(ring.has_key_check(kVault, 2, wrap::key_check(kVault, c.keys[0])));

  // PrevKeys are stamped 1700000000 + i months; drop the two oldest.
  const std::int64_t now = 1700000000 + 2592000 + 2592000;
  // now is 1705184000, so the three entries are 5184000, 2592000 and 0 seconds old. With a grace
  // of 2592000 the first two go and the link from epoch 3 to 4 stays.
  auto pruned = rekey::prune_prev(newest, now, 2592000, "pruned-at");
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->prev.size(), 1u);
  // Pruning removes old keys but keeps the proofs. A device that still holds an old key can then
  // prove the link, although the block no longer hands that key out.
  EXPECT_EQ(pruned->rekey_proof.size(), 3u);
  EXPECT_EQ(pruned->updated_at, "pruned-at");
  // A pruned block still gives a ring. It is shorter and ends at the oldest epoch whose key the
  // block still carries.
  EXPECT_EQ(epochs(rekey::key_ring(kVault, *pruned, c.keys[3]).value()), (std::vector<std::uint64_t>{4, 3}));

  EXPECT_EQ(rekey::key_ring(kVault, newest, c.keys[2]).error(), "rekey_wrong_key");
  // with_older adds a second epoch-3 entry beside the first and does not replace it, so two keys
  // of one epoch can live in a ring. The ring is moved from here, so this has to stay its last
  // use.
  EXPECT_EQ(epochs(KeyRing::with_older(std::move(ring), 3, dek_of(99))), (std::vector<std::uint64_t>{4, 3, 3, 2, 1}));
}

TEST(PrunePrev, GraceBoundary) {
  Chain c = chain_of(1);
  const std::int64_t at = *time::unix_from_iso8601(*c.blocks[1].prev[0].at);
  // The boundary is inclusive: at an age of exactly 100 with a grace of 100 the entry goes. At 99
  // nothing is due, and the empty result tells the caller that there is nothing to write.
  EXPECT_TRUE(rekey::prune_prev(c.blocks[1], at + 100, 100, "t"));
  EXPECT_FALSE(rekey::prune_prev(c.blocks[1], at + 99, 100, "t"));
  VaultKdf no_at = c.blocks[1].clone();
  no_at.prev[0].at.reset();
  // Without a stamp the age is unknown, so the entry is kept even with the largest clock value and
  // no grace. A stamp that does not parse is treated the same way below.
  EXPECT_FALSE(rekey::prune_prev(no_at, INT64_MAX, 0, "t"));
  no_at.prev[0].at = "not a time";
  EXPECT_FALSE(rekey::prune_prev(no_at, INT64_MAX, 0, "t"));
}

TEST(KeyRing, DamagedChainIsRefused) {
  Chain c = chain_of(2);
  // Changes a fresh clone each time, so the damages do not add up. The key passed in is the right
  // one for epoch 3, and each refusal therefore comes from the damage.
  const auto damaged = [&](auto change) {
    VaultKdf b = c.blocks[2].clone();
    change(b);
    return rekey::key_ring(kVault, b, c.keys[2]);
  };
  const auto flip = [](std::string& text) {
    auto raw = b64::decode(text).value();
    // Flips one bit of the decoded bytes and encodes them again. The text stays valid base64 of
    // the same length, so the refusal comes from checking the content and not from decoding.
    raw[3] ^= 1;
    text = b64::encode(raw);
  };
  EXPECT_EQ(damaged([&](VaultKdf& b) { flip(b.prev[1].ct); }).error(), "vault_rekey_chain_broken");
  // Thirteen bytes decode well but do not fit the 12-byte nonce.
  EXPECT_EQ(damaged([&](VaultKdf& b) { b.prev[1].nonce = b64::encode(bytes_of<13>(1)); }).error(),
            "vault_rekey_chain_broken");
  EXPECT_EQ(damaged([&](VaultKdf& b) { flip(b.rekey_proof[1].proof); }).error(), "vault_rekey_chain_broken");
  // The link from 2 to 3 still has its previous key, but its proof is gone. A ring needs both for
  // a link.
  EXPECT_EQ(damaged([&](VaultKdf& b) { b.rekey_proof.pop_back(); }).error(), "vault_rekey_chain_broken");
  // from not below to: the entry opens (same AD) but must still be refused.
  EXPECT_EQ(damaged([&](VaultKdf& b) { b.prev[0].from = 2; }).error(), "vault_rekey_chain_broken");
}

TEST(VerifyFromRing, ProvesOnlyDirectSuccessors) {
  Chain c = chain_of(4);  // epochs 1..5
  auto ring3 = rekey::key_ring(kVault, c.blocks[2], c.keys[2]).value();
  // The value is false when the block follows the newest epoch of the ring, here 3 to 4.
  EXPECT_EQ(rekey::verify_from_ring(kVault, ring3, c.blocks[3]).value(), false);
  // Epoch 5 descends from this ring too, but its direct predecessor, epoch 4, is not in it. A
  // skipped step counts as unverified, and so do the ring's own block and an older one below.
  EXPECT_EQ(rekey::verify_from_ring(kVault, ring3, c.blocks[4]).error(), "vault_rekey_unverified");
  EXPECT_EQ(rekey::verify_from_ring(kVault, ring3, c.blocks[2]).error(), "vault_rekey_unverified");
  EXPECT_EQ(rekey::verify_from_ring(kVault, ring3, c.blocks[0]).error(), "vault_rekey_unverified");

  // A competing re-key of epoch 2 into a different epoch-3 key.
  auto sibling = rekey::build_rekey(kVault, c.blocks[1], c.keys[1], kPass, kWords, kCheap, fresh_for(200)).value();
  // The value is true when the link is proven by an older key of the ring. The sibling follows
  // epoch 2 while the ring has already reached epoch 3, so the two re-keys compete.
  EXPECT_EQ(rekey::verify_from_ring(kVault, ring3, sibling.block).value(), true);

  EXPECT_TRUE(rekey::direct_link_proven(kVault, c.keys[2].bytes(), 3, c.blocks[3]));
  // The epoch-2 key offered as epoch 3 fails: the epoch number alone proves nothing.
  EXPECT_FALSE(rekey::direct_link_proven(kVault, c.keys[1].bytes(), 3, c.blocks[3]));
  EXPECT_TRUE(rekey::direct_link_from_held(kVault, c.keys[2].bytes(), 3, c.blocks[3], c.keys[3].bytes()));
  EXPECT_FALSE(rekey::direct_link_from_held(kVault, c.keys[2].bytes(), 3, c.blocks[3], c.keys[4].bytes()));
  // Both keys are genuine here, but epoch 2 is not the direct predecessor of epoch 4.
  EXPECT_FALSE(rekey::direct_link_from_held(kVault, c.keys[1].bytes(), 2, c.blocks[3], c.keys[3].bytes()));
}

namespace {
// An item payload sealed under key, as the item store writes it.
std::string payload_under(const Dek& key, std::string_view item_id, std::string_view type, std::uint8_t seed) {
  const Json data = parse(R"({"url":"https://example.com","username":"me"})");
  Json env = Json::object();
  env["type"] = std::string(type);
  env["name"] = "n";
  // Both halves are sealed under one key, so they need different nonces: seed for the data and
  // seed + 1 for the envelope. Callers therefore step their seeds by two. The associated data
  // differs as well, which keeps the halves from being swapped.
  auto d = item::seal_json(key.bytes(), aad::item_aad(kVault, item_id).value(), data, bytes_of<12>(seed)).value();
  auto m = item::seal_json(key.bytes(), aad::meta_aad(kVault, item_id).value(), envelope::with_summary(env, data),
                           bytes_of<12>(seed + 1))
               .value();
  return wire::ItemPayload{d.first, d.second, m.first, m.second}.encode(type);
}
}  // namespace

TEST(SweepBatch, ResealsOldRowsAllOrNothing) {
  Chain c = chain_of(2);
  auto ring = rekey::key_ring(kVault, c.blocks[2], c.keys[2]).value();
  // The ring's newest epoch is 3. Row a is already under it, b and d are under the keys of epochs
  // 1 and 2, and c has no ciphertext at all. Each row brings the two nonces its re-seal would use.
  const std::vector<rekey::SweepRow> rows = {
      {"a", payload_under(c.keys[2], "a", "password", 1), bytes_of<12>(31), bytes_of<12>(32)},
      {"b", payload_under(c.keys[0], "b", "password", 3), bytes_of<12>(33), bytes_of<12>(34)},
      {"c", R"({"v":1})", bytes_of<12>(35), bytes_of<12>(36)},
      {"d", payload_under(c.keys[1], "d", "passkey", 5), bytes_of<12>(37), bytes_of<12>(38)},
  };
  // The result has one slot per row in the same order. An empty slot means that the row needs no
  // write.
  auto out = rekey::sweep_batch(kVault, ring, rows).value();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(out[0]);
  EXPECT_FALSE(out[2]);
  ASSERT_TRUE(out[1] && out[3]);
  for (std::size_t i : {1u, 3u}) {
    auto p = wire::parse_item_payload(*out[i]).value();
    auto opened = rekey::open_with_ring(ring, kVault, rows[i].item_id, *p.n, *p.c, *p.mn, *p.mc);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->epoch, 3u);
    EXPECT_EQ(opened->data["username"], "me");
    // Re-sealing keeps the envelope padded to whole blocks of 256 bytes, so its length gives away
    // no more than before.
    EXPECT_EQ(compact(opened->envelope).size() % 256, 0u);
  }
  EXPECT_EQ(wire::parse_item_payload(*out[3])->v, 2u);

  // Already current everywhere: nothing to write.
  auto again = rekey::sweep_batch(kVault, ring, {rows[0], rows[2]}).value();
  EXPECT_FALSE(again[0] || again[1]);

  auto broken = rows;
  // dek_of(200) is no key of the ring. The error names the row and replaces the whole result,
  // although b and d could have been re-sealed.
  broken.push_back({"e", payload_under(dek_of(200), "e", "password", 7), bytes_of<12>(39), bytes_of<12>(40)});
  EXPECT_EQ(rekey::sweep_batch(kVault, ring, broken).error(), "sweep_item_unreadable:e");
  broken.back() = {"f", "not json", bytes_of<12>(39), bytes_of<12>(40)};
  EXPECT_EQ(rekey::sweep_batch(kVault, ring, broken).error(), "sweep_item_unreadable:f");
  // A version-2 payload whose envelope is not a passkey does not fit its type.
  broken.back() = {"g", payload_under(c.keys[0], "g", "password", 9), bytes_of<12>(39), bytes_of<12>(40)};
  auto v2 = parse(broken.back().payload);
  // The key of epoch 1 opens both halves, so the refusal comes from the version: a password
  // payload is written as version 1, and 2 belongs to passkeys.
  v2["v"] = 2;
  broken.back().payload = compact(v2);
  EXPECT_EQ(rekey::sweep_batch(kVault, ring, broken).error(), "sweep_item_unreadable:g");
  // One nonce for both halves under the same key is refused before anything is sealed.
  broken.back() = {"h", payload_under(c.keys[0], "h", "password", 11), bytes_of<12>(41), bytes_of<12>(41)};
  EXPECT_EQ(rekey::sweep_batch(kVault, ring, broken).error(), "sweep_nonce_reuse:h");
}
