// The vault state: locking, the generation, pending master operations.
#include "support.hpp"

namespace quorvy::vault::test {
namespace {

// INT64_MAX stands for "keep the expiry that make() gave"; other values overwrite it, so a test
// can place an entry at an exact second such as 1000 or 2000.
PendingMaster op(PendingKind kind, std::int64_t expires_at = INT64_MAX) {
    auto p = PendingMaster::make(kind, "v", {}, dek_of(5));
    if (expires_at != INT64_MAX) p.expires_at = expires_at;
    return p;
}

TEST(VaultStateTest, StartsLockedWithTheDefaultTimeout) {
    auto s = init_state();
    EXPECT_FALSE(s.unlocked());
    EXPECT_TRUE(s.timeout_is_default);
    EXPECT_EQ(s.idle_timeout, std::chrono::seconds(3600));
    EXPECT_EQ(s.lock_generation, 0u);
    EXPECT_TRUE(s.pending.empty());
    const auto made = PendingMaster::bootstrap("v", {}, dek_of(1));
    // The clock is read again here, after bootstrap() took its own reading, so two seconds of
    // tolerance cover a tick between the two.
    EXPECT_NEAR(double(made.expires_at), double(now_unix() + 600), 2.0);
    EXPECT_EQ(made.kind, PendingKind::bootstrap);
}

TEST(VaultStateTest, LockAndRekeyInstallBumpTheGenerationAndDropPending) {
    SharedVault shared{init_state()};
    auto guard = lock_state(shared).value();
    VaultState& s = *guard;
    s.dek = dek_of(1);
    s.park_pending_master("h1", op(PendingKind::set));
    const auto captured = s.lock_generation;
    EXPECT_TRUE(still_unlocked_since(s, captured));

    // The vault stays unlocked across this call, yet the captured generation must stop counting:
    // work begun under the old key may not go on under the new one.
    s.install_rekeyed_key(dek_of(2));
    EXPECT_TRUE(s.dek->equals(dek_of(2)));
    EXPECT_TRUE(s.pending.empty());
    EXPECT_EQ(still_unlocked_since(s, captured).error(), "vault_locked");

    s.park_pending_master("h2", op(PendingKind::change));
    lock_now(s);
    EXPECT_FALSE(s.unlocked());
    EXPECT_TRUE(s.pending.empty());
    const auto after_first = s.lock_generation;
    lock_now(s);  // already locked: still bumps
    EXPECT_EQ(s.lock_generation, after_first + 1);
}

TEST(VaultStateTest, PendingOperationsExpireAndRekeysDisplaceEachOther) {
    auto s = init_state();
    s.park_pending_master("b1", op(PendingKind::bootstrap));
    s.park_pending_master("b2", op(PendingKind::bootstrap));
    s.park_rekey("r1", op(PendingKind::rekey));
    s.park_rekey("r2", op(PendingKind::rekey));
    // Both bootstraps stay, while r2 takes the place of r1: b1, b2 and r2 make three.
    EXPECT_EQ(s.pending.size(), 3u);
    EXPECT_FALSE(s.pending.contains("r1"));

    s.park_pending_master("old", op(PendingKind::set, 1000));
    s.park_pending_master("edge", op(PendingKind::set, 2000));
    sweep_pending(s, 2000);  // not later than now: gone
    EXPECT_FALSE(s.pending.contains("old"));
    EXPECT_FALSE(s.pending.contains("edge"));
    EXPECT_EQ(s.pending.size(), 3u);

    s.drop_pending_of(PendingKind::bootstrap);
    EXPECT_EQ(s.pending.size(), 1u);
}

TEST(VaultStateTest, MirrorFollowsTheStoredLockSettings) {
    auto s = init_state();
    // The earliest default instant makes a refresh by the mirror call visible as a greater value.
    s.last_activity = Instant{};
    // The first argument is in minutes, with 0 for no idle lock at all: 5 below gives 300 seconds.
    // The flag is the inverse of timeout_is_default.
    s.mirror_lock_settings(0, true);
    EXPECT_EQ(s.idle_timeout, std::nullopt);
    EXPECT_FALSE(s.timeout_is_default);
    EXPECT_GT(s.last_activity, Instant{});
    s.mirror_lock_settings(5, false);
    EXPECT_EQ(s.idle_timeout, std::chrono::seconds(300));
    EXPECT_TRUE(s.timeout_is_default);
}

}  // namespace
}  // namespace quorvy::vault::test
