// The scope, the newer-build limits, and the parked staged groups' store.
#include "support.hpp"

#include "vault/rekey.hpp"

namespace quorvy::vault_sync::test {
namespace {

class Checks : public EnrolledVault {};

TEST_F(Checks, TheScopeIsTheStoredValueElseTheDeviceOnlyOne) {
    EXPECT_EQ(scope_of(conn), kScope);
    // A stored empty text is still a stored value and comes back as it is. "vault:local" is the
    // answer when the row itself is gone.
    ASSERT_TRUE(sync::vault_records::device_set(conn, "scope_id", "").has_value());
    EXPECT_EQ(scope_of(conn), "");
    exec("DELETE FROM vault_device WHERE key = 'scope_id'");
    EXPECT_EQ(scope_of(conn), "vault:local");
}

TEST(NewerBuild, OnlyANonNegativeIntegerVersionAboveTheLimitCounts) {
    struct Case {
        bool meta;
        const char* payload;
        bool newer;
    };
    // An item payload (false) counts as newer from version 3. A meta payload (true) counts from
    // version 2, or when the key block inside it has version 3. Text, negative and fractional
    // versions don't count, and neither does 3.0, which JSON parsing keeps as a float. Text that
    // isn't JSON is not newer either.
    for (const Case& c : std::vector<Case>{
             {false, R"({"v":2,"n":"a"})", false},
             {false, R"({"v":3,"n":"a"})", true},
             {false, R"({"v":"3"})", false},
             {false, R"({"v":-3})", false},
             {false, R"({"v":2.5})", false},
             {false, R"({"v":3.0})", false},
             {false, "not json", false},
             {true, R"({"v":1,"kdf":{"v":2}})", false},
             {true, R"({"v":2,"kdf":{"v":2}})", true},
             {true, R"({"v":1,"kdf":{"v":3}})", true},
             {true, R"({"v":1,"kdf":"x"})", false},
             {true, R"({"kdf":{"v":2}})", false},
         })
        EXPECT_EQ(staged_payload_is_newer(c.meta, c.payload), c.newer) << c.meta << " " << c.payload;
    // The remote record carries its payload as JSON text, so version 2 inside the text is above
    // the meta limit of 1, while the same object unquoted is not looked into.
    EXPECT_TRUE(remote_payload_is_newer(J(R"({"found":true,"payload":"{\"v\":2}"})")));
    EXPECT_FALSE(remote_payload_is_newer(J(R"({"found":true,"payload":{"v":2}})")));
}

TEST_F(Checks, StagedNewerRowsCountForThisVaultOnlyAndNeverAsDeletions) {
    // Only "c" counts for kVaultId: "a" names another vault, "b" is a deletion, and a row without
    // a vault id is taken as this vault's. Without a vault to compare with, "a" counts as well.
    // The meta row sets its own flag and stays out of item_ids.
    stage("a", R"({"v":3})", false, std::string("other-vault"));
    stage("b", R"({"v":3})", true);
    stage("c", R"({"v":3})", false, std::nullopt);
    stage("__meta__", R"({"v":2})");
    auto newer = newer_staged(conn, std::string_view(kVaultId)).value();
    EXPECT_EQ(newer.item_ids, (std::set<std::string>{"c"}));
    EXPECT_TRUE(newer.meta);
    EXPECT_EQ(newer_staged(conn, std::nullopt).value().item_ids, (std::set<std::string>{"a", "c"}));

    // With the staged rows gone, the stored key block is the one thing left that can ask for a
    // newer build.
    exec("DELETE FROM vault_incoming");
    EXPECT_FALSE(needs_newer_build(conn, &meta).value());
    VaultMetaRow stored = meta;
    stored.kdf = R"({"v":3})";
    EXPECT_TRUE(needs_newer_build(conn, &stored).value());
    EXPECT_TRUE(needs_newer_build_local(&stored));
    EXPECT_FALSE(needs_newer_build_local(nullptr));
}

TEST_F(Checks, APoisonedVaultStateAnswersEveryLocker) {
    vault::SharedVault shared(vault::init_state());
    try {
        // The guard is destroyed while the exception unwinds, which is what poisons the state.
        // Later lockers get an error or an empty result, not a half-changed vault.
        auto guard = shared.lock();
        throw std::runtime_error("midway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(lock_vault(shared).error(), "vault state poisoned");
    EXPECT_FALSE(shared.try_lock().has_value());
}

TEST_F(Checks, ParkedRowsBackOffStopBlockingAndCanBeDiscarded) {
    namespace vr = sync::vault_records;
    const auto s1 = stage("i1", "x");
    const auto s2 = stage("i1", "y");
    stage("i2", "z");
    // Staged rows hold a device-only re-key back; parked ones do not.
    EXPECT_EQ(vault_rekey::preflight(conn, "vault:local", std::nullopt, 0).error(), "rekey_sync_pending");

    // The first wait is 60 s, so the retry time is 10,000 + 60,000 = 70,000. The second wait
    // doubles to 120 s and counts from the new attempt: 80,000 + 120,000 = 200,000. parked_at
    // keeps the time of the first parking.
    auto first = vr::park_group(conn, "i1", {s1, s2}, "why", 10'000).value();
    EXPECT_EQ(first.attempts, 1);
    EXPECT_EQ(first.retry_at, 10'000 + 60'000);
    auto again = vr::park_group(conn, "i1", {s1, s2}, "why", 80'000).value();
    EXPECT_EQ(again.attempts, 2);
    EXPECT_EQ(again.parked_at, 10'000);
    EXPECT_EQ(again.retry_at, 80'000 + 120'000);
    EXPECT_EQ(vr::park_backoff_ms(40), vr::kParkMaxRetryMs);
    EXPECT_EQ(vr::waiting_count(conn).value(), 1);

    // The literal 3 is the sequence number of i2's row, the third one staged in this test.
    ASSERT_TRUE(vr::park_group(conn, "i2", {3}, "other", 0).has_value());
    EXPECT_EQ(vr::waiting_count(conn).value(), 0);
    EXPECT_TRUE(vault_rekey::preflight(conn, "vault:local", std::nullopt, 0).has_value());
    EXPECT_EQ(compact(vr::parked_to_json(vr::parked_groups(conn).value())),
              R"([{"itemId":"i1","reason":"why","rows":2,"parkedAt":10000,"attempts":2,"retryAt":200000},)"
              R"({"itemId":"i2","reason":"other","rows":1,"parkedAt":0,"attempts":1,"retryAt":60000}])");

    // A row staged later for a parked item waits again.
    stage("i1", "w");
    EXPECT_EQ(vr::waiting_count(conn).value(), 1);
    // Discarding removes the two rows listed in the parked entry. The row "w" came later, is not
    // in that list, and stays staged.
    EXPECT_EQ(vr::discard_parked(conn, "i1").value(), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming WHERE item_id = 'i1'"), 1);
    EXPECT_EQ(vr::discard_parked(conn, "i1").error(), "staged group not parked");
    // An entry whose rows went elsewhere is no entry.
    exec("DELETE FROM vault_incoming WHERE item_id = 'i2'");
    EXPECT_TRUE(vr::parked_groups(conn).value().empty());
}

}  // namespace
}  // namespace quorvy::vault_sync::test
