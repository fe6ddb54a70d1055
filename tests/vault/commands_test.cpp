// The five commands through the real dispatcher, and the vault's lock paths.
#include <thread>

#include "app_support.hpp"
#include "sync/engine/neighbours.hpp"

namespace quorvy::vault::test {
namespace {

using CommandsTest = VaultApp;

// Compared as text with the compact answer, so the order of the members counts as well as their
// values.
constexpr std::string_view kDefaults =
    R"({"syncDefault":"on","passkeysEnabled":true,"passkeyApproval":"app","lockTimeoutMinutes":60,)"
    R"("lockOnSuspend":true,"lockOnScreenLock":true,"lockTimeoutChosen":false,"screenLockSignal":false,)"
    R"("suspendSignal":false})";

Json patch(std::string_view text) {
    Json args = Json::object();
    args["patch"] = J(text);
    return args;
}

TEST_F(CommandsTest, AFreshVaultAnswersTheDefaultsAndCreatesNothing) {
    auto got = shell->invoke("vault_settings_get");
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(compact(got.value), kDefaults);
    auto status = shell->invoke("vault_status");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(compact(status.value), R"({"initialized":false,"unlocked":false,"itemCount":0,"protected":false})");
    // Reading settings and status must not create the row; a vault exists only once something has
    // been set.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 0);
    EXPECT_TRUE(shell->invoke("vault_touch_activity").value.is_null());
}

TEST_F(CommandsTest, BadPatchesAreRefusedAndChangeNothing) {
    // 1441 is one past the allowed maximum, and "APP" shows that the approval words are matched by
    // case.
    for (const auto& [p, error] : std::vector<std::pair<std::string, std::string>>{
             {"[]", "patch must be a JSON object"},
             {R"({"lockTimeoutMinutes":1441})", "lockTimeoutMinutes must be an integer 0-1440 (0 = never)"},
             {R"({"passkeyApproval":"APP"})", R"(passkeyApproval must be "app" or "browser")"},
         }) {
        auto r = shell->invoke("vault_settings_set", patch(p));
        EXPECT_FALSE(r.ok) << p;
        EXPECT_EQ(r.value, error) << p;
    }
    auto missing = shell->invoke("vault_settings_set");
    EXPECT_FALSE(missing.ok);
    // The wording for an absent argument is left open; it just has to name the argument.
    EXPECT_NE(missing.value.get<std::string>().find("patch"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 0);
}

// Tightening is measured against what holds at that moment. 30 minutes is tighter than the default
// 60 and passes, after which 45 is refused although it is still below the default.
TEST_F(CommandsTest, ALockedVaultMayTightenButNotLoosen) {
    auto set = [&](std::string_view p) { return shell->invoke("vault_settings_set", patch(p)); };
    auto tightened = set(R"({"lockTimeoutMinutes":30})");
    ASSERT_TRUE(tightened.ok) << tightened.value;
    EXPECT_EQ(tightened.value["lockTimeoutChosen"], true);
    // The stored text holds both lock switches although the patch named just the timeout. Together
    // with rev it is the reference for showing that the refused patches below wrote nothing.
    const std::string stored = one("SELECT settings_extra || '|' || rev FROM vault_meta");
    EXPECT_EQ(stored, R"({"lockTimeoutMinutes":30,"lockTimeoutChosen":true,"lockOnSuspend":true,"lockOnScreenLock":true}|1)");

    // 0 means never, so it is the loosest timeout and not the tightest. The last patch mixes a
    // loosening with a harmless change and must be refused as a whole.
    for (const char* p : {R"({"lockTimeoutMinutes":45})", R"({"lockTimeoutMinutes":0})",
                          R"({"lockOnScreenLock":false})", R"({"lockOnSuspend":false,"syncDefault":"off"})"}) {
        auto r = set(p);
        EXPECT_FALSE(r.ok) << p;
        EXPECT_EQ(r.value, "vault_locked: unlock the Vault to loosen auto-lock") << p;
    }
    EXPECT_EQ(one("SELECT settings_extra || '|' || rev FROM vault_meta"), stored);
    // The state in memory has to follow the stored row, because the idle check works from the
    // state.
    EXPECT_FALSE(with_state([](VaultState& s) { return s.timeout_is_default; }));
    EXPECT_EQ(with_state([](VaultState& s) { return s.idle_timeout; }), std::chrono::minutes(30));

    // 15 is below 30, and the screen lock switch is already on, so nothing here loosens. The
    // unknown syncDefault word is accepted and comes back as it was given.
    ASSERT_TRUE(set(R"({"lockTimeoutMinutes":15,"syncDefault":"sometimes","lockOnScreenLock":true})").ok);
    EXPECT_EQ(shell->invoke("vault_settings_get").value["syncDefault"], "sometimes");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);  // locked: saved locally only
}

TEST_F(CommandsTest, AnUnlockedProtectedVaultQueuesItsMetaAndRefreshesTheSnapshot) {
    unlock();
    // An empty patch still creates the row, with rev 1. The UPDATE below would match nothing
    // without it.
    ASSERT_TRUE(shell->invoke("vault_settings_set", patch("{}")).ok);
    // Setting a key block by hand is enough for the status at the end to report the vault as
    // protected.
    sql(R"(UPDATE vault_meta SET kdf = '{"v":1,"keyCheck":"k","epoch":1,"wraps":{}}')");
    // Turning the timeout off is a loosening, which the unlocked vault allows.
    auto r = shell->invoke("vault_settings_set", patch(R"({"lockTimeoutMinutes":0,"passkeysEnabled":false})"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["lockTimeoutMinutes"], 0);
    EXPECT_EQ(r.value["lockTimeoutChosen"], true);
    // Zero minutes is held as no timeout at all, not as a timeout of zero, which would lock at
    // once.
    EXPECT_EQ(with_state([](VaultState& s) { return s.idle_timeout; }), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__' AND op = 'upsert'"), 1);
    EXPECT_EQ(one("SELECT rev FROM vault_meta"), "2");

    // The snapshot file must already show the new value when the command has answered; nothing
    // here waits for it.
    const auto folder = sync::account_dir(handle()).value();
    const auto snapshot = J(sync::testing::read_file(folder / "vault.snapshot.json"));
    EXPECT_EQ(snapshot["meta"]["passkeys_enabled"], false);
    EXPECT_TRUE(snapshot_backup_exists(handle()));
    auto status = shell->invoke("vault_status").value;
    EXPECT_EQ(compact(status), R"({"initialized":true,"unlocked":true,"itemCount":0,"protected":true})");
}

TEST_F(CommandsTest, LockCommandAndTheEngineHookLockWithoutAnEvent) {
    unlock();
    // A parked master change holds key material, so locking has to drop it along with the vault's
    // key.
    with_state([](VaultState& s) { s.park_pending_master("h", PendingMaster::make(PendingKind::set, "v", {}, dek_of(2))); });
    const auto before = with_state([](VaultState& s) { return s.lock_generation; });
    auto r = shell->invoke("vault_lock");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    with_state([&](VaultState& s) {
        EXPECT_FALSE(s.unlocked());
        EXPECT_TRUE(s.pending.empty());
        // Exactly one step per lock, so work begun before the lock can be told from work begun
        // after it.
        EXPECT_EQ(s.lock_generation, before + 1);
    });
    unlock();
    // The second way in, called by the sync engine and not through the dispatcher; it needs the
    // vault unlocked again to have something to lock.
    ASSERT_TRUE(sync::neighbours::vault_lock(handle()));
    EXPECT_FALSE(with_state([](VaultState& s) { return s.unlocked(); }));
    // Covers both locks above: neither of these paths announces itself with vault:locked.
    EXPECT_TRUE(locked_events().empty());
}

// The time is passed in, so hours of idleness are tested without waiting.
TEST_F(CommandsTest, SweepTickLocksAtTheEffectiveIdleTimeout) {
    using namespace std::chrono_literals;
    const Instant t0 = std::chrono::steady_clock::now();
    struct Case {
        std::optional<std::pair<std::uint32_t, bool>> mirror;  // minutes, chosen
        std::chrono::seconds idle;
        bool locks;
    };
    // The limit is inclusive: 59 min 40 s stays open and exactly 60 min locks, as 59 s and 60 s do
    // for a chosen minute. A chosen 0 stays open even after 1000 hours.
    const std::vector<Case> cases = {
        {std::nullopt, 59min + 40s, false},
        {std::nullopt, 60min, true},
        {std::nullopt, 60min + 29s, true},
        {std::pair{1u, true}, 59s, false},
        {std::pair{1u, true}, 60s, true},
        {std::pair{0u, true}, 1000h, false},
        {std::pair{15u, false}, 30min, false},  // unchosen: the 60-minute default applies
    };
    for (const auto& c : cases) {
        // Unlocked anew in each round, since the round before may have locked the vault.
        unlock();
        with_state([&](VaultState& s) {
            if (c.mirror) s.mirror_lock_settings(c.mirror->first, c.mirror->second);
            else s.timeout_is_default = true;
            s.last_activity = t0;
        });
        EXPECT_EQ(sweep_tick(handle(), t0 + c.idle), c.locks) << c.idle.count();
        EXPECT_EQ(with_state([](VaultState& s) { return s.unlocked(); }), !c.locks) << c.idle.count();
    }
    // Three of the seven cases lock: 60 min, 60 min 29 s and the chosen minute at 60 s. The open
    // cases must not have sent an event.
    EXPECT_EQ(locked_events().size(), 3u);
    for (const auto& e : locked_events()) EXPECT_EQ(compact(e), R"({"reason":"idle"})");

    // A locked vault is left alone; activity in the future counts as none.
    with_state([](VaultState& s) { lock_now(s); });
    // An unchanged generation shows that the sweep did not lock a second time, which a look at the
    // locked flag could not tell.
    const auto generation = with_state([](VaultState& s) { return s.lock_generation; });
    EXPECT_FALSE(sweep_tick(handle(), t0 + 1000h));
    EXPECT_EQ(with_state([](VaultState& s) { return s.lock_generation; }), generation);
    unlock();
    // Now lies one hour before the last activity. The negative difference must not be read as a
    // long idle time.
    with_state([&](VaultState& s) { s.last_activity = t0 + 2h; });
    EXPECT_FALSE(sweep_tick(handle(), t0 + 1h));
}

TEST_F(CommandsTest, TheSpawnedSweeperTicksOnItsClock) {
    using namespace std::chrono_literals;
    unlock();
    ASSERT_TRUE(shell->invoke("vault_settings_set", patch(R"({"lockTimeoutMinutes":5})")).ok);
    // The fake clock starts at the last activity, so its reading of 0 means no idle time at all.
    const Instant start = with_state([](VaultState& s) { return s.last_activity; });
    // Shared, because the sweeper holds the clock function and may still call it when the test
    // body has returned. Atomic, because the test changes it while the sweeper reads.
    auto fake = std::make_shared<std::atomic<std::int64_t>>(0);  // minutes past start
    spawn_lock_sweeper(handle(), [start, fake] { return start + std::chrono::minutes(fake->load()); }, 10ms);
    // Long enough for several ticks at 10 ms, none of which may lock while the fake clock stands
    // still.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(with_state([](VaultState& s) { return s.unlocked(); }));
    fake->store(5);
    // Waits at most about 3 seconds, 300 times 10 ms, and stops as soon as the event is there.
    for (int i = 0; i < 300 && locked_events().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(locked_events().size(), 1u);
    EXPECT_EQ(compact(locked_events()[0]), R"({"reason":"idle"})");
    EXPECT_FALSE(with_state([](VaultState& s) { return s.unlocked(); }));
}

TEST_F(CommandsTest, PlatformLocksAndTheirTriggerSettings) {
    // The pair is suspend first, then screen lock, as the change to lockOnSuspend below shows.
    EXPECT_EQ(lock_trigger_settings(handle()), std::pair(true, true));  // no row: the defaults
    lock_now_from_platform(handle(), "screen_lock");  // locked: nothing
    EXPECT_TRUE(locked_events().empty());

    unlock();
    with_state([](VaultState& s) { s.park_pending_master("h", PendingMaster::make(PendingKind::set, "v", {}, dek_of(2))); });
    lock_now_from_platform(handle(), "suspend");
    ASSERT_EQ(locked_events().size(), 1u);
    // The reason given by the caller goes into the event unchanged.
    EXPECT_EQ(compact(locked_events()[0]), R"({"reason":"suspend"})");
    EXPECT_TRUE(with_state([](VaultState& s) { return s.pending.empty(); }));

    unlock();
    ASSERT_TRUE(shell->invoke("vault_settings_set", patch(R"({"lockOnSuspend":false})")).ok);
    EXPECT_EQ(lock_trigger_settings(handle()), std::pair(false, true));
    // With no database open the stored false cannot be read, and the answer goes back to locking
    // on both triggers.
    ASSERT_TRUE(db().close_current());
    EXPECT_EQ(lock_trigger_settings(handle()), std::pair(true, true));
}

}  // namespace
}  // namespace quorvy::vault::test
