// Re-keys across two devices against the stand-in sync service: the other
// device adopts the new key at its unlock with the new passphrase, and the
// post-re-key sweep re-seals the rows the service still holds under the old
// key, then stays quiet for a day.
#include <future>

#include "device.hpp"
#include "vault/clock.hpp"
#include "vault/rekey.hpp"
#include "vault/unlock.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault_sync::test {
namespace {

constexpr std::string_view kNewPass = "another long passphrase";

// Re-keys the device's vault to the next epoch under kNewPass; the new key.
Dek rekey_device(Device& d, std::uint8_t seed) {
    // The guard is held until the new key is installed, so no other holder of the vault state can
    // work with the old key once the rows are rewritten. The old key is copied because the install
    // replaces the one in the guard.
    auto guard = vault::lock_state(d.shared()).value();
    const Dek old = *guard->dek;
    auto key = d.db().with_conn([&](Connection& conn) -> std::expected<Dek, std::string> {
        auto row = vault::get_vault_meta(conn, kScope).value().value();
        auto block = vault::kdf_of(row).value().value();
        // The new block is built from the stored one and the old key, which lets a device that
        // still holds the old key verify the step. The passphrase changes but the recovery words
        // stay. The seed feeds the fresh key material, so each test passes its own.
        auto built =
            vault_core::rekey::build_rekey(kVaultId, block, old, kNewPass, kChainWords, core::kCheap,
                                           core::fresh_for(seed, vault::iso8601_now()))
                .value();
        // Rewrites what the database holds under the new key. An error leaves the lambda before
        // any key is returned, so the caller never receives a key that the rows were not rewritten
        // for.
        auto done = vault_rekey::rewrite_under_new_key(conn, kScope, row, old, built.key, built.block);
        if (!done) return std::unexpected(done.error());
        return built.key;
    });
    EXPECT_TRUE(key.has_value()) << key.error();
    // The key in memory changes only after the database does. In the other order, a failed rewrite
    // would leave a live key that opens none of the stored rows.
    guard->install_rekeyed_key(*key);
    return *key;
}

// The unlock command's steps: open (or adopt) with the secret, then the post-unlock sequence.
std::string unlock_with(Device& d, std::string_view secret) {
    // One guard spans both steps, so nobody else can take the opened vault before the post-unlock
    // sequence has run. A refused secret returns early and skips that sequence.
    auto guard = vault::lock_state(d.shared()).value();
    auto ok = vault::unlock_locked(*guard, d.db(), secret, vault::sync_hooks_of(d.app()));
    if (!ok) return ok.error();
    vault::on_unlock(d.app(), *guard);
    return "unlocked";
}

// The queued upsert's item data opened with the key.
std::string queued_data(Device& d, const std::string& id, const Dek& key) {
    // Reads the queued fields and not the item row, because this payload is what a push would
    // send.
    const std::string payload = d.text("SELECT json_extract(fields, '$.set.payload') FROM outbox WHERE entity_id = '" +
                                       id + "' AND op = 'upsert'");
    auto p = vault_core::wire::parse_item_payload(payload);
    if (!p) return p.error();
    // The vault id and the item id are bound in as associated data, so the data opens only with
    // the right key for this very item. Failures come back as text, which makes a failed
    // comparison show its cause.
    auto data = vault_core::item::decrypt_blob(key.bytes(), vault_core::aad::item_aad(kVaultId, id).value(),
                                               p->n.value_or(""), p->c.value_or(""));
    return data ? compact(*data) : data.error();
}

using RekeyAcrossDevices = WithStandIn;

// The hard case is i3: it exists only on B, sealed and queued under the old key, when the re-key
// arrives. Adoption has to re-seal the stored row and the queued push alike, or the item would be
// lost to both devices.
TEST_F(RekeyAcrossDevices, TheOtherDeviceAdoptsAtItsUnlockAndRequeuesItsPendingItem) {
    Device a(service, "tok-a", "client-a", true);
    Device b(service, "tok-b", "client-b", true);
    const std::string i1 = a.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    const std::string i2 = a.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    a.cycle();
    b.cycle();
    ASSERT_EQ(b.item(i2), R"(Bank|{"password":"b1"})");

    // B adds an item and locks before it could push it; A re-keys meanwhile.
    const std::string i3 = b.put(std::nullopt, "Shop", J(R"({"password":"s1"})"));
    vault::lock_now(*vault::lock_state(b.shared()).value());
    const Dek k2 = rekey_device(a, 61);
    a.cycle();
    // Only pushes fail, so B's cycle still pulls and stages A's new block but cannot send i3. The
    // whole cycle reports an error, yet the staged rows remain. The two asserts below confirm this
    // starting point.
    service.faults(J(R"([{"match":{"route":"push"},"status":503,"times":20}])"));
    EXPECT_FALSE(b.try_cycle().has_value());
    service.control("DELETE", "faults");
    ASSERT_GT(b.query("SELECT COUNT(*) FROM vault_incoming WHERE item_id = '__meta__'"), 0);
    ASSERT_EQ(b.query("SELECT COUNT(*) FROM outbox WHERE entity_id = '" + i3 + "'"), 1);

    // A wrong secret opens neither the local block nor the staged one, and it must leave both
    // usable for the next attempt.
    EXPECT_EQ(unlock_with(b, "not the passphrase"), "bad_passphrase");
    // B's own block was never wrapped with this passphrase, so the unlock can succeed only through
    // the staged block.
    EXPECT_EQ(unlock_with(b, kNewPass), "unlocked");
    EXPECT_TRUE(vault::lock_state(b.shared()).value()->dek->equals(k2));
    EXPECT_EQ(b.meta().kdf, a.meta().kdf);
    EXPECT_EQ(b.item(i1, k2), R"(Mail|{"password":"m1"})");
    EXPECT_EQ(b.item(i2, k2), R"(Bank|{"password":"b1"})");
    EXPECT_EQ(b.item(i3, k2), R"(Shop|{"password":"s1"})");
    // The queued payload is checked apart from the row: had it kept the old seal, B would now push
    // data that the new key cannot open.
    EXPECT_EQ(queued_data(b, i3, k2), R"({"password":"s1"})");
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM vault_incoming"), 0);

    // B goes first because A can pull i3 only after B has pushed it.
    b.cycle();
    a.cycle();
    EXPECT_EQ(a.item(i3, k2), R"(Shop|{"password":"s1"})");
}

class Sweep : public WithStandIn {
protected:
    void SetUp() override {
        WithStandIn::SetUp();
        // SWEPT outlives a single test, and a mark left by an earlier one could keep the next
        // sweep quiet.
        sweep::SWEPT.clear();
    }
    // The clock override is shared by the whole process too, so an empty function is set to remove
    // it before the next test.
    void TearDown() override { vault::set_unix_clock({}); }

    // A stale row as the service lists it, sealed under the key.
    static Json stale(const std::string& uid, const Dek& key, std::int64_t version = 1,
                      const std::string& vault_id = kVaultId, const Json& data = J(R"({"password":"s"})")) {
        // The vault id goes into the sealed payload as well as the listed field, so a row for a
        // foreign vault is consistent in itself and is skipped for its vault, not for a broken
        // seal.
        return {{"uid", uid},
                {"payload", item_payload(uid, envelope("password", uid), data, key, 1, vault_id)},
                {"version", version},
                {"vault_id", vault_id}};
    }
    // Returns the number of rows the sweep counted, or its error text. That number can exceed the
    // rows really queued, as the test with the oversized item shows.
    static std::string queue_of(Device& d, const std::vector<Json>& rows) {
        auto n = sweep::queue(d.app(), kScope, rows);
        return n ? std::to_string(*n) : n.error();
    }
    // Shows the sweep's target as scope and epoch, for example "vault:u1@2".
    static std::string ready_of(Device& d) {
        auto t = sweep::ready(d.app());
        return t ? t->scope + "@" + std::to_string(t->key_epoch) : "not ready";
    }
    // Counts the stale listings in the service's journal, which keeps growing until a test clears
    // it.
    std::int64_t stale_listings() {
        std::int64_t n = 0;
        for (const auto& entry : service.journal())
            if (entry.value("route", "") == "stale") ++n;
        return n;
    }
};

TEST_F(Sweep, StaleRowsAreResealedPushedAndTheSweepThenGoesQuietForADay) {
    Device a(service, "tok-a", "client-a", true);
    a.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    a.cycle();
    EXPECT_EQ(ready_of(a), "not ready") << "never re-keyed";
    const Dek k2 = rekey_device(a, 62);
    a.cycle();
    // Rows the service holds under the old key, behind this device's pull cursor.
    for (const char* id : {"s1", "s2"}) {
        // With server_seq 1 these rows lie behind what this device has already pulled, so an
        // ordinary pull would not bring them and the sweep has to find them through the stale
        // listing.
        Json change{{"entity_type", "vault_records"}, {"entity_id", id},
                    {"data", {{"payload", stale(id, key_of(1))["payload"]}, {"vault_id", kVaultId}, {"key_epoch", 1}}},
                    {"deleted", false}, {"version", 5}, {"server_seq", 1}, {"updated_at", vault::now_unix_millis()}};
        service.control("POST", "inject", {{"scope", kScope}, {"change", change}});
    }
    service.config({{"vault_epoch", 2}});

    // The cycle lists and re-seals them.
    const auto resealed = [&] {
        // The sweep flag tells re-sealed rows apart from the device's own queued edits.
        return a.query("SELECT COUNT(*) FROM outbox WHERE json_extract(fields, '$.sweep') = 1");
    };
    // The number of cycles needed is not fixed, so the loop allows up to five. It stops as soon as
    // rows are queued, because a further cycle could push them before they are inspected.
    for (int i = 0; i < 5 && resealed() == 0; ++i) a.cycle();
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox WHERE json_extract(fields, '$.sweep') = 1 "
                      "AND json_extract(fields, '$.set.key_epoch') = 2"),
              2);
    EXPECT_EQ(queued_data(a, "s1", k2), R"({"password":"s"})");
    // Queued rows are not yet on the service under the new key, so the sweep must not count as
    // done at this point.
    EXPECT_FALSE(sweep::SWEPT.get().has_value());

    // Pushed, nothing is stale any more: the clean-up runs and the sweep is marked done.
    for (int i = 0; i < 5 && !sweep::SWEPT.get(); ++i) a.cycle();
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox"), 0);
    const Json state = service.state(kScope);
    for (const auto& e : state["entities"])
        if (e["entity_id"] == "s1") EXPECT_EQ(e["data"]["key_epoch"], 2);
    auto swept = sweep::SWEPT.get();
    ASSERT_TRUE(swept.has_value());
    EXPECT_EQ(swept->scope, kScope);
    EXPECT_EQ(swept->key_epoch, 2u);

    // Clearing the journal leaves only the listings of the following cycles to count: none at
    // first, then one.
    service.clear_journal();
    a.cycle();
    EXPECT_EQ(stale_listings(), 0) << "quiet for the same scope and epoch";
    const std::int64_t now = vault::now_unix();
    // The time is captured after the sweep was marked done, so the moved clock is at least
    // kQuietSeconds past that mark.
    vault::set_unix_clock([now] { return now + sweep::kQuietSeconds; });
    a.cycle();
    EXPECT_EQ(stale_listings(), 1) << "a day later it looks again";
    sweep::SWEPT.set({kScope, 1, now});
    EXPECT_EQ(ready_of(a), "vault:u1@2") << "another epoch is ready at once";
}

TEST_F(Sweep, QueueSkipsWhatItMustNotTouchAndQueuesNothingOnAFailure) {
    Device a(service, "tok-a", "client-a", true);
    const Dek k2 = rekey_device(a, 63);
    a.cycle();
    const std::string pending = a.put(std::nullopt, "Pending", J(R"({"password":"p"})"));
    // Large enough that the re-sealed row is not queued, though it still counts as found.
    const std::string big(100'000, 'x');

    // A fractional version must be skipped, not cut down to 1, because the version becomes the
    // base of the push.
    Json frac = stale("frac", key_of(1));
    frac["version"] = 1.5;
    Json no_id = stale("x", key_of(1));
    no_id["uid"] = 5;
    Json meta = stale("__meta__", key_of(1));
    // Of the ten rows, eight are skipped: the meta row, a foreign vault, two bad versions, a uid
    // that is no string, an item with its own pending edit, one sealed with an unknown key and one
    // already under k2. That leaves s3 and big, hence the answer "2" with one row queued.
    const std::vector<Json> rows{
        meta,
        stale("foreign", key_of(1), 1, "vault-other"),
        stale("neg", key_of(1), -1),
        frac,
        no_id,
        stale(pending, key_of(1)),
        stale("unreadable", key_of(99)),
        stale("current", k2),
        stale("s3", key_of(1), 4),
        stale("big", key_of(1), 2, kVaultId, Json{{"blob", big}}),
    };
    EXPECT_EQ(queue_of(a, rows), "2") << "s3, and big counted without being queued";
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox WHERE json_extract(fields, '$.sweep') = 1"), 1);
    const std::string fields = a.text("SELECT fields FROM outbox WHERE entity_id = 's3'");
    auto parsed = J(fields);
    // The payload is taken from the queued row itself, since its fresh seal cannot be predicted.
    // Comparing the whole text still proves that no other field is sent.
    EXPECT_EQ(fields, compact(Json{{"set", {{"payload", parsed["set"]["payload"]}, {"vault_id", kVaultId},
                                            {"key_epoch", 2}}},
                                   {"unset", Json::array()},
                                   {"sweep", true}}));
    // The base is the version the service listed for s3, so the push builds on the copy that was
    // re-sealed.
    EXPECT_EQ(a.query("SELECT base_version FROM outbox WHERE entity_id = 's3'"), 4);
    EXPECT_EQ(queued_data(a, "s3", k2), R"({"password":"s"})");

    // A database error on the third row leaves nothing of the first two.
    a.exec("DELETE FROM outbox WHERE entity_id = 's3'");
    // The trigger refuses t3 alone, so the inserts of t1 and t2 succeed before the error and have
    // to be rolled back.
    a.exec("CREATE TEMP TRIGGER refuse_t3 BEFORE INSERT ON outbox WHEN NEW.entity_id = 't3' "
           "BEGIN SELECT RAISE(ABORT, 'refused t3'); END");
    EXPECT_EQ(queue_of(a, {stale("t1", key_of(1)), stale("t2", key_of(1)), stale("t3", key_of(1))}), "refused t3");
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox WHERE json_extract(fields, '$.sweep') = 1"), 0);
    a.exec("DROP TRIGGER refuse_t3");

    // Staged rows waiting, or the vault busy or locked: not ready, no clean-up.
    a.exec("INSERT INTO vault_incoming (item_id, source, deleted, data, updated_at, received_at) "
           "VALUES ('w', 'pull', 0, '{}', 1, 1)");
    EXPECT_EQ(ready_of(a), "not ready");
    a.exec("DELETE FROM vault_incoming");
    EXPECT_EQ(ready_of(a), "vault:u1@2");
    {
        auto held = vault::lock_state(a.shared()).value();
        // The calls run on another thread because this one holds the lock. Since get() waits for
        // them, they must give up at once when the vault is busy; blocking on the lock would hang
        // the test.
        EXPECT_EQ(std::async(std::launch::async, [&] { return ready_of(a); }).get(), "not ready");
        EXPECT_FALSE(std::async(std::launch::async, [&] { return sweep::cleanup(a.app(), kScope); }).get());
        vault::lock_now(*held);
    }
    EXPECT_EQ(ready_of(a), "not ready");
    EXPECT_FALSE(sweep::cleanup(a.app(), kScope));
    // A locked vault is reported as an error and not as "0", which would look like a sweep that
    // found nothing to do.
    EXPECT_EQ(queue_of(a, {stale("t1", key_of(1))}), "vault_locked");
}

TEST_F(Sweep, TheGraceCleanUpDropsTheOldKeysOnceTheyAreOldEnough) {
    Device a(service, "tok-a", "client-a", true);
    rekey_device(a, 64);
    // Runs cycles until nothing is staged or queued, five at most, because staged rows hold the
    // clean-up back and the count at the end expects only the pruned block in the outbox.
    for (int i = 0; i < 5 && a.query("SELECT COUNT(*) FROM vault_incoming") + a.query("SELECT COUNT(*) FROM outbox") > 0;
         ++i)
        a.cycle();
    auto prev_count = [&] { return J(*a.meta().kdf)["prev"].size(); };
    ASSERT_EQ(prev_count(), 1u);
    // The old key was retired moments ago, so the clean-up declines and the chain keeps its one
    // entry. Dropping it now would strand devices that have yet to adopt the new key.
    EXPECT_FALSE(sweep::cleanup(a.app(), kScope));
    EXPECT_EQ(prev_count(), 1u);
    const std::int64_t now = vault::now_unix();
    // One second past the grace period, so the old key is old enough to drop.
    vault::set_unix_clock([now] { return now + vault_core::rekey::kPruneGraceSeconds + 1; });
    EXPECT_TRUE(sweep::cleanup(a.app(), kScope));
    EXPECT_EQ(prev_count(), 0u);
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__'"), 1) << "the pruned block is published";
}

}  // namespace
}  // namespace quorvy::vault_sync::test
