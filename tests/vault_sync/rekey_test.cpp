// The local key ring and the classes of a remote key block.
#include "chain.hpp"

namespace quorvy::vault_sync::test {
namespace {

using rekey::RemoteKeyClass;

class Rekey : public EnrolledVault {
protected:
    // The scope holds b2 under k2 (k1 in its chain).
    void SetUp() override {
        EnrolledVault::SetUp();
        meta.kdf = text_of(c.b2);
        ASSERT_TRUE(vault::upsert_vault_meta(conn, meta).has_value());
    }
    // Joins three outcomes into one string: the state, "none" when no re-key waits, or the error.
    // A null key stands for a locked vault.
    std::string state_of(const Dek* held) {
        auto s = rekey::rekey_state(conn, kScope, held);
        return s ? s->value_or("none") : s.error();
    }
    Chain c;
};

TEST_F(Rekey, TheRingHoldsTheCurrentKeyAndItsChain) {
    // The current key comes first with epoch 2, followed by k1 from the chain in b2. Rows sealed
    // before the re-key stay readable through that second entry.
    auto ring = rekey::local_ring(conn, kScope, c.k2).value();
    ASSERT_EQ(ring.entries.size(), 2u);
    EXPECT_EQ(ring.entries[0].first, 2u);
    EXPECT_TRUE(ring.entries[1].second.equals(c.k1));
    // A key the chain does not open reads with itself alone.
    auto alone = rekey::local_ring(conn, kScope, c.stranger).value();
    // A key that cannot open the chain is no error: the ring holds just that key, under the stored
    // block's epoch 2. Only a scope without a key block fails.
    ASSERT_EQ(alone.entries.size(), 1u);
    EXPECT_EQ(alone.entries[0].first, 2u);
    EXPECT_EQ(rekey::local_ring(conn, "vault:nobody", c.k2).error(), "vault_not_protected");
}

TEST_F(Rekey, RemoteBlocksClassifyByTheirRelationToTheLocalKey) {
    const auto ring2 = rekey::local_ring(conn, kScope, c.k2).value();
    // The case with a version 1 local block needs a ring that matches it, with k1 alone at epoch
    // 1.
    const vault_core::rekey::KeyRing ring1{{{1, c.k1}}};
    const auto v1_other = core::v1_block(kVaultId, c.stranger, kChainPass, kChainWords);
    struct Case {
        const char* what;
        Json local;
        const vault_core::rekey::KeyRing* ring;
        Json remote;
        bool own;
        RemoteKeyClass expected;
    };
    // The two rows for bb differ only in the own flag. While this device's re-key is
    // unacknowledged the service may have accepted the other one first, so giving way is allowed.
    // Once it is acknowledged, the same block no longer follows from the current key and stays
    // unverified.
    for (const Case& k : std::vector<Case>{
             {"same block", value_of(c.b2), &ring2, value_of(c.b2), false, RemoteKeyClass::Same},
             {"an older block", value_of(c.b2), &ring2, value_of(c.b1), false, RemoteKeyClass::Known},
             {"a direct re-key", value_of(c.b2), &ring2, value_of(c.b3), false, RemoteKeyClass::Adoptable},
             {"a concurrent re-key, own unacked", value_of(c.b2), &ring2, value_of(c.bb), true, RemoteKeyClass::Adoptable},
             {"a concurrent re-key, own acked", value_of(c.b2), &ring2, value_of(c.bb), false, RemoteKeyClass::Unverified},
             {"an unrelated key", value_of(c.b2), &ring2, value_of(c.unrelated), false, RemoteKeyClass::Unverified},
             {"two version-1 keys", value_of(c.b1), &ring1, value_of(v1_other), false, RemoteKeyClass::NotRekey},
             {"no remote block", value_of(c.b2), &ring2, nullptr, false, RemoteKeyClass::NotRekey},
             {"no local block", nullptr, &ring2, value_of(c.b2), false, RemoteKeyClass::NotRekey},
         })
        EXPECT_EQ(rekey::to_string(rekey::classify(kVaultId, k.local, *k.ring, k.remote, k.own)),
                  rekey::to_string(k.expected))
            << k.what;
}

TEST_F(Rekey, TheStateJudgesTheLatestStagedBlock) {
    EXPECT_EQ(state_of(&c.k2), "none");
    stage("__meta__", meta_payload(value_of(c.b3), J("{}"), c.k3));
    // A deletion carries no block, so the b3 staged before it is still the one judged.
    stage("__meta__", "deleted", true);
    // Without the key only the presence of a foreign block can be told, hence "pending". With k2
    // the link from b2 to b3 can be checked.
    EXPECT_EQ(state_of(nullptr), "pending");
    EXPECT_EQ(state_of(&c.k2), "verified");

    // Staged after b3, bb takes over the judgement, and the verified b3 before it no longer
    // counts.
    stage("__meta__", meta_payload(value_of(c.bb), J("{}"), c.kb));
    EXPECT_EQ(state_of(&c.k2), "unverified");
    // Once this device's own block is queued and unacknowledged, the concurrent one is adoptable.
    ASSERT_TRUE(vault::enqueue_meta_wire_db(conn, kScope, kVaultId, c.k2, meta).has_value());
    // The match is by key check, so a queued meta row counts only for the block it carries: b2
    // here, not bb.
    EXPECT_TRUE(rekey::own_rekey_unacked(conn, kScope, c.b2.key_check).value());
    EXPECT_FALSE(rekey::own_rekey_unacked(conn, kScope, c.bb.key_check).value());
    EXPECT_EQ(state_of(&c.k2), "verified");

    // An older block is already known and asks for no adoption, so the state is "none" even
    // without the key and with b3 and bb still staged.
    stage("__meta__", meta_payload(value_of(c.b1), J("{}"), c.k1));
    EXPECT_EQ(state_of(nullptr), "none");
    EXPECT_EQ(state_of(&c.k2), "none");
}

}  // namespace
}  // namespace quorvy::vault_sync::test
