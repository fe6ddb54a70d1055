// The drain of the staged meta row: a refused deletion, a newer build's
// payload, the key-block judgement and the merge of the synced settings.
#include "chain.hpp"

namespace quorvy::vault_sync::test {
namespace {

namespace vr = sync::vault_records;

Json settings(const char* sync_default, bool passkeys = true, const char* approval = "app") {
    Json s = Json::object();
    s["syncDefault"] = sync_default;
    s["passkeysEnabled"] = passkeys;
    s["passkeyApproval"] = approval;
    return s;
}

// Each test starts from block b2 with k2 as the live key. A test that needs another local epoch
// calls use again.
class Meta : public EnrolledVault {
protected:
    void SetUp() override {
        EnrolledVault::SetUp();
        use(c.b2, c.k2);
    }
    // The stored block and the live key have to change together: drain_meta is handed the key but
    // no local block, so it has to find the block it compares with in the stored row.
    void use(const vault_core::keyblock::VaultKdf& block, const Dek& k) {
        meta.kdf = text_of(block);
        ASSERT_TRUE(vault::upsert_vault_meta(conn, meta).has_value());
        state.dek = k;
    }
    VaultMetaRow stored() { return vault::get_vault_meta(conn, kScope).value().value(); }
    // Sends one remote meta change through drain_meta and returns "merged", "unchanged" or the
    // error text. The staged rows and the parked mark are cleared first, so an earlier outcome
    // cannot join this group or hold it back. The stored meta row is not reset, so what one call
    // merges is the starting point of the next.
    std::string outcome(std::int64_t updated_at, const Json& kdf, const Dek& sealed_with, const Json& s) {
        exec("DELETE FROM vault_incoming");
        exec("DELETE FROM vault_device WHERE key = 'staged_parked'");
        stage("__meta__", meta_payload(kdf, s, sealed_with), false, std::string(kVaultId), 6, 60, updated_at);
        auto group = vr::staged_for(conn, "__meta__").value();
        auto r = drain_meta(conn, kScope, &*state.dek, group);
        return r ? (*r == GroupOutcome::merged ? "merged" : "unchanged") : r.error();
    }
    Chain c;
};

// The group is a readable change to "off" followed by a deletion with version 8 and server_seq 80.
// The settings stay "on", so the earlier change is not merged either, while 8 and 80 are taken
// from the deletion. The group is then cleared, or the same deletion would be drained again.
TEST_F(Meta, ARemoteDeletionIsRefusedAndOnlyItsBookkeepingTaken) {
    stage("__meta__", meta_payload(value_of(c.b2), settings("off"), c.k2));
    stage("__meta__", "", true, std::string(kVaultId), 8, 80);
    EXPECT_EQ(drain(), report(0, 0, 0, 0));
    const VaultMetaRow after = stored();
    EXPECT_EQ(after.kdf, meta.kdf);
    EXPECT_EQ(after.sync_default, "on");
    EXPECT_EQ(after.version_ctr, 8);
    EXPECT_EQ(after.server_seq, 80);
    EXPECT_EQ(staged(), 0);
}

// The unreadable version 2 payload sits between two that this build could merge. All three must
// stay, since merging around the middle one would lose its place in the order. The group is not
// parked either, and needs_newer_build reports why it waits.
TEST_F(Meta, ANewerBuildsPayloadKeepsTheWholeGroupStaged) {
    stage("__meta__", meta_payload(value_of(c.b2), settings("off"), c.k2));
    stage("__meta__", R"({"v":2,"kdf":{},"sn":"","sc":""})");
    stage("__meta__", meta_payload(value_of(c.b2), settings("off"), c.k2));
    EXPECT_EQ(drain(), report(0, 0, 0, 1));
    EXPECT_EQ(staged(), 3);
    EXPECT_TRUE(vr::parked_groups(conn).value().empty());
    EXPECT_TRUE(needs_newer_build(conn, &meta).value());
}

// Judgement covers two things for each remote change: how its block relates to b2, and whether its
// settings open with a key this device holds. A refused or unchanged group must leave the local
// block as it was, since losing a wrap or the current key there could shut the user out.
TEST_F(Meta, TheKeyBlockIsJudgedBeforeAnythingIsTaken) {
    Json no_recovery = value_of(c.b2);
    no_recovery["wraps"].erase("recovery");
    // A late stamp makes this block newer than the local one, so its refusal comes from the
    // missing recovery wrap and not from its age.
    no_recovery["updatedAt"] = "2030-01-01T00:00:00Z";
    Json rewrapped = value_of(c.b2);
    rewrapped["updatedAt"] = "2030-01-01T00:00:00Z";
    struct Case {
        const char* what;
        Json kdf;
        const Dek* sealed_with;
        std::string expected;
        bool parks;
    };
    // The stranger key shows why the block matters. Settings that do not open under the older b1
    // are passed over as "unchanged", but under the current b2 they are an error that parks the
    // group. The two re-key answers do not park it, so the staged block stays available for
    // adoption at an unlock.
    for (const Case& k : std::vector<Case>{
             {"a re-key made elsewhere", value_of(c.b3), &c.k3, "vault_rekeyed_elsewhere", false},
             {"a re-key of an unknown key", value_of(c.unrelated), &c.stranger, "vault_rekey_unverified", false},
             {"an older key, settings that open", value_of(c.b1), &c.k1, "merged", false},
             {"an older key, settings that do not", value_of(c.b1), &c.stranger, "unchanged", false},
             {"settings under no held key", value_of(c.b2), &c.stranger, "aead decrypt failed", true},
             {"a dropped recovery wrap", no_recovery, &c.k2,
              "vault_kdf_refused: remote kdf drops the recovery wrap", true},
             {"the same key, newer wraps", rewrapped, &c.k2, "merged", false},
         }) {
        // Read again for each case, because the stored row carries over from one case to the next.
        const VaultMetaRow before = stored();
        EXPECT_EQ(outcome(5000, k.kdf, *k.sealed_with, settings("on")), k.expected) << k.what;
        EXPECT_EQ(parks_group(k.expected), k.parks) << k.what;
        if (k.expected != "merged") {
            EXPECT_EQ(stored().kdf, before.kdf) << k.what;
        }
    }
    EXPECT_EQ(stored().kdf, compact(rewrapped)) << "only the same key's newer block replaced the local one";
}

// Neither version 1 block is a re-key of the other, so there is nothing to adopt. The settings are
// sealed with k1, which this device holds, and the remote block is the newer one. The refusal
// therefore rests on the differing keys alone, and "off" must not be taken.
TEST_F(Meta, TwoVersionOneKeysWithTheNewerRemoteAreAMismatch) {
    auto other = core::v1_block(kVaultId, c.stranger, kChainPass, kChainWords);
    other.updated_at = "2030-01-01T00:00:00Z";
    use(c.b1, c.k1);
    // Settings this device can open, under a block of another key.
    EXPECT_EQ(outcome(5000, value_of(other), c.k1, settings("off")), "vault_kdf_mismatch");
    EXPECT_EQ(stored().sync_default, "on");
}

// Each altered block is a copy of b2 with one change, so each refusal has a single cause. An empty
// optional means the block is usable.
TEST_F(Meta, UsableRemoteBlocksKeepEveryLocalWrapAndTheLiveKey) {
    Json no_pass = value_of(c.b2);
    no_pass["wraps"].erase("pass");
    Json odd = value_of(c.b2);
    odd["wraps"]["extra"] = 1;
    Json v3 = value_of(c.b2);
    v3["v"] = 3;
    struct Case {
        const char* what;
        Json remote;
        std::optional<std::string> refusal;
    };
    // The nullptr becomes a JSON null, which is how an absent remote block reaches the check.
    for (const Case& k : std::vector<Case>{
             {"the local block itself", value_of(c.b2), std::nullopt},
             {"none", nullptr, "remote kdf is absent"},
             {"no passphrase wrap", no_pass, "remote kdf has no passphrase wrap"},
             {"a wrap that is no object", odd, "remote kdf wrap extra is not an object"},
             {"a newer version", v3, "vault_update_required"},
             {"another key", value_of(c.b3), "remote kdf keyCheck does not describe the live DEK"},
         }) {
        EXPECT_EQ(usable_kdf_block(k.remote, value_of(c.b2), kVaultId, c.k2), k.refusal) << k.what;
    }
    // The update code passes through without the prefix, so callers can match it exactly; other
    // reasons are wrapped as a refusal.
    EXPECT_EQ(kdf_refused("vault_update_required"), "vault_update_required");
    EXPECT_EQ(kdf_refused("remote kdf is absent"), "vault_kdf_refused: remote kdf is absent");
}

TEST_F(Meta, SyncedSettingsMergeByTheirOwnStampNotTheRowsLastWrite) {
    // The row was written at 9000 by a device-only change; its synced settings date from 1000.
    VaultMetaRow row = stored();
    row.updated_at = 9000;
    vault::set_synced_settings_stamp(row, 1000);
    ASSERT_TRUE(vault::upsert_vault_meta(conn, row).has_value());
    // The remote change at 5000 is older than the row's last write at 9000 but newer than its
    // synced stamp of 1000. Comparing with updated_at would drop it, while comparing with the
    // stamp takes all three settings and moves the stamp to 5000.
    EXPECT_EQ(outcome(5000, value_of(c.b2), c.k2, settings("off", false, "browser")), "merged");
    VaultMetaRow after = stored();
    EXPECT_EQ(after.sync_default, "off");
    EXPECT_FALSE(after.passkeys_enabled);
    EXPECT_EQ(after.passkey_approval, "browser");
    EXPECT_EQ(after.rev, row.rev + 1);
    EXPECT_EQ(vault::synced_settings_stamp(after), 5000);

    // A newer synced change here wins over an older remote one.
    vault::set_synced_settings_stamp(after, 7000);
    ASSERT_TRUE(vault::upsert_vault_meta(conn, after).has_value());
    // Here 6000 loses to the local stamp of 7000, so "off" and 7000 both stay. The outcome is
    // still "merged": it says that the group was dealt with, not that the remote values won.
    EXPECT_EQ(outcome(6000, value_of(c.b2), c.k2, settings("on")), "merged");
    EXPECT_EQ(stored().sync_default, "off");
    EXPECT_EQ(vault::synced_settings_stamp(stored()), 7000);
}

}  // namespace
}  // namespace quorvy::vault_sync::test
