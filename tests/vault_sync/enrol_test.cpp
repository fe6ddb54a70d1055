// Enrolment, reconcile, push holds and status of a device against the
// stand-in sync service: what enrolment moves and queues reaches the service,
// its refusals leave the database as it was, a lock while the cloud vault is
// fetched is seen, and the reconcile, the push block and the status read
// the state the service left.
#include <chrono>

#include "command/command_table.hpp"
#include "device.hpp"
#include "vault/lock.hpp"

namespace quorvy::vault_sync::test {
namespace {

using VaultSync = WithStandIn;

// Every row the vault has under one scope id, per table.
std::string rows_under(Device& d, const std::string& scope) {
    // The counts join in the fixed order of the loop with one space between them, such as
    // "vault_meta=1 vault_items=4 outbox=2 sync_state=1", so a single string comparison covers the
    // four tables. The scope goes into the SQL as it stands, so it must not contain a quote.
    std::string out;
    for (const char* table : {"vault_meta", "vault_items", "outbox", "sync_state"})
        out += std::string(out.empty() ? "" : " ") + table + "=" +
               std::to_string(d.query(std::string("SELECT COUNT(*) FROM ") + table + " WHERE workspace_id = '" +
                                      scope + "'"));
    return out;
}

// Folds the result into one string, "enrolled" or the error code, so a table of cases can compare
// it directly. It runs a real enrolment, so a success changes the device for whatever the test
// does next.
std::string enrol_error(Device& d, const std::string& user) {
    auto r = vault_sync_enroll(d.app(), d.db(), d.shared(), d.engine(), user);
    return r ? "enrolled" : r.error();
}

// The meta row travels as an entity with the reserved id "__meta__", the same id its outbox and
// staged rows carry.
void inject_meta(const quorvy::testing::SyncStandIn& service, const Json& data) {
    inject(service, "__meta__", data, false);
}

// Four items cover the choices enrolment makes: sync_mode 'on', the inherited default, 'off', and
// a deleted row. All four must change scope, but just the first two may be queued.
TEST_F(VaultSync, EnrolmentRestampsEveryTableAndQueuesEverySyncingItem) {
    Device d(service, "tok-a", "client-a", false, false);
    const std::string on = d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    const std::string inherit = d.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    const std::string off = d.put(std::nullopt, "Diary", J(R"({"text":"t"})"));
    const std::string gone = d.put(std::nullopt, "Old", J(R"({"password":"o"})"));
    d.remove(gone);
    d.exec("UPDATE vault_items SET sync_mode = 'on' WHERE id = '" + on + "'");
    d.exec("UPDATE vault_items SET sync_mode = 'off' WHERE id = '" + off + "'");
    // Drops what the setup above queued, so the outbox rows counted after the enrolment can come
    // from nothing else.
    d.exec("DELETE FROM outbox");
    // Gives the fourth table a row under the local scope; without it the restamp of sync_state
    // would have nothing to move.
    d.exec("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('vault:local', 'cloud', '0')");

    // The padded user id has to be trimmed before the scope is built: " u1 " must give "vault:u1",
    // not an id with spaces inside.
    auto r = vault_sync_enroll(d.app(), d.db(), d.shared(), d.engine(), " u1 ");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(compact(*r), R"({"scopeId":"vault:u1","vaultId":"vault-1","adoptedRemoteVaultId":false})");
    EXPECT_EQ(rows_under(d, "vault:local"), "vault_meta=0 vault_items=0 outbox=0 sync_state=0");
    // vault_items=4 includes the tombstone and the 'off' item, since a row left behind would be
    // lost to the new scope. outbox=2 is the 'on' and the inheriting item; the meta row is not
    // queued here, which is why the service holds just those two ids after the cycle.
    EXPECT_EQ(rows_under(d, "vault:u1"), "vault_meta=1 vault_items=4 outbox=2 sync_state=1");
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'scope_id'"), "vault:u1");
    EXPECT_GT(d.query("SELECT CAST(value AS INTEGER) FROM vault_device WHERE key = 'enrolled_at'"), 0);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox WHERE entity_id IN ('" + on + "', '" + inherit + "')"), 2);

    d.cycle();
    const Json state = service.state("vault:u1");
    std::set<std::string> ids;
    for (const auto& e : state["entities"]) ids.insert(e["entity_id"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{on, inherit}));
    bool asked = false;
    for (const auto& call : service.journal()) asked |= call["route"] == "meta";
    EXPECT_TRUE(asked) << "the cloud vault is looked up before enrolment";
}

// One device serves all the cases, so an arrange that changes the device needs an undo that
// restores it. The vaults injected into the service are not taken back: the next injection
// replaces them, and the last one stays.
TEST_F(VaultSync, RefusedEnrolmentsAnswerTheirCodeAndWriteNothing) {
    Device d(service, "tok-a", "client-a", false, false);
    d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    // The key block inside is version 1, which enrolment accepts, so the refusal rests on the
    // outer "v":2 alone.
    const std::string newer_meta = R"({"v":2,"kdf":{"v":1},"sn":"a","sc":"b"})";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string user;
        std::string expected;
        std::function<void()> undo;
    };
    // Order matters here. The newer build's vault is still on the service when the last three
    // cases run, yet they expect their own codes, so the locked, not migrated and not protected
    // answers take precedence over what the cloud vault says. The blank id holds a no-break space
    // besides a space and a tab, so trimming must cover more than ASCII. The final case needs no
    // undo because nothing follows it.
    const std::vector<Case> cases = {
        {"blank user id", [] {}, " \t\u00a0", "invalid_input", [] {}},
        {"another account's id", [] {}, "u2", std::string(kNotSignedInUser), [] {}},
        {"signed out", [&] { d.engine().set_auth(std::nullopt); }, "u1", "offline",
         [&] { d.engine().set_auth(service.auth("tok-a", "client-a", "u1")); }},
        {"meta request fails", [&] { service.faults(J(R"([{"match":{"route":"meta"},"status":500}])")); }, "u1",
         "offline", [] {}},
        {"cloud vault without an id", [&] { inject_meta(service, {{"vault_id", ""}}); }, "u1", "offline", [] {}},
        {"another cloud vault", [&] { inject_meta(service, {{"vault_id", "vault-2"}}); }, "u1", "vault_id_conflict",
         [] {}},
        {"a newer build's cloud vault",
         [&] { inject_meta(service, {{"vault_id", kVaultId}, {"payload", newer_meta}}); }, "u1",
         "vault_update_required", [] {}},
        {"locked", [&] { vault::lock_now(**vault::lock_state(d.shared())); }, "u1", "vault_locked",
         [&] { vault::lock_state(d.shared()).value()->dek = key_of(1); }},
        {"not migrated", [&] { d.exec("DELETE FROM vault_device WHERE key = 'migrated_from'"); }, "u1",
         "vault_not_migrated", [&] { d.exec("INSERT INTO vault_device VALUES ('migrated_from', 'vault-1')"); }},
        {"not protected", [&] { d.exec("UPDATE vault_meta SET kdf = NULL"); }, "u1", "vault_not_protected", [] {}},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(enrol_error(d, c.user), c.expected) << c.name;
        // A refusal must come before the first write: neither the scope id nor a row under the
        // account's scope may be there, or the device would look half enrolled.
        EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'scope_id'"), "<none>") << c.name;
        EXPECT_EQ(rows_under(d, "vault:u1"), "vault_meta=0 vault_items=0 outbox=0 sync_state=0") << c.name;
        c.undo();
    }
}

// One good item and one that cannot be queued: the enrolment has to undo the restamp and whatever
// it queued for the good one, as a single transaction.
TEST_F(VaultSync, AFailureWhileQueueingRollsTheEnrolmentBack) {
    Device d(service, "tok-a", "client-a", false, false);
    d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    const std::string bad = d.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    d.exec("DELETE FROM outbox");
    // The idx becomes a JSON array instead of an object, which makes queueing this item fail. The
    // error text is not part of the contract, so the check below asks just that it did not enrol.
    d.exec("UPDATE vault_items SET idx = '[]' WHERE id = '" + bad + "'");
    EXPECT_NE(enrol_error(d, "u1"), "enrolled");
    // Both items are counted under the old scope again, and the outbox is empty, so no entry for
    // the good item outlives the rollback.
    EXPECT_EQ(rows_under(d, "vault:local"), "vault_meta=1 vault_items=2 outbox=0 sync_state=0");
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'scope_id'"), "<none>");
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'enrolled_at'"), "<none>");
}

// The enrolment blocks this thread while a second one locks the vault in the middle of the
// request. The answer must be vault_locked even though the key is back by the time the service
// replies.
TEST_F(VaultSync, ALockWhileTheCloudVaultIsFetchedAnswersVaultLocked) {
    Device d(service, "tok-a", "client-a", false, false);
    service.faults(J(R"([{"match":{"route":"meta"},"delay_ms":1500}])"));
    // Counts the meta requests that have reached the service so far; a bool adds 0 or 1.
    auto metas = [&] {
        std::size_t n = 0;
        for (const auto& call : service.journal()) n += call["route"] == "meta";
        return n;
    };
    // Taken before the thread starts, so an earlier meta request cannot be mistaken for the one
    // this enrolment makes.
    const std::size_t before = metas();
    std::thread relock([&] {
        // The enrolment reads the lock's generation before it asks for the
        // cloud vault, held back 1.5 s: lock once that question has arrived.
        for (int i = 0; i < 300 && metas() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Locking and restoring the key happen under one guard, so the enrolment cannot catch the
        // vault without a key. The changed generation is the trace it has to notice.
        auto guard = vault::lock_state(d.shared()).value();
        vault::lock_now(*guard);
        guard->dek = key_of(1);  // unlocked again before the answer arrives
    });
    EXPECT_EQ(enrol_error(d, "u1"), "vault_locked");
    // The thread uses locals of this test by reference, so it must end before they go out of
    // scope, and before the second enrolment, which it could otherwise disturb.
    relock.join();
    EXPECT_EQ(rows_under(d, "vault:local"), "vault_meta=1 vault_items=0 outbox=0 sync_state=0");
    EXPECT_EQ(enrol_error(d, "u1"), "enrolled") << "the next try, with the vault left alone, goes through";
}

// A failure is reported here without ending the test: the caller gets a null value, which matches
// none of the expected reports. The error is read just when there is one, because the message
// after the macro is evaluated on failure alone.
Json reconcile(Device& d) {
    auto r = vault_sync_reconcile(d.shared(), d.db());
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(Json());
}

// The meta row counts as in need of repair while it has no server_seq and no upsert waiting. The
// first run queues that upsert, the second finds it queued, and after the cycle the acknowledged
// row needs nothing.
TEST_F(VaultSync, ReconcileRepairsANeverAcknowledgedMetaRowOnceAndSweepsOnlyYearOldTombstones) {
    Device d(service, "tok-a", "client-a", true);
    EXPECT_EQ(compact(reconcile(d)), R"({"repaired":1,"tombstoned":0,"orphans":0,"swept":0,"republished":0})");
    EXPECT_EQ(compact(reconcile(d)), R"({"repaired":0,"tombstoned":0,"orphans":0,"swept":0,"republished":0})")
        << "the meta upsert is queued now";
    d.cycle();
    EXPECT_TRUE(d.meta().server_seq.has_value());
    EXPECT_EQ(service.state("vault:u1")["entities"][0]["entity_id"], "__meta__");
    EXPECT_EQ(compact(reconcile(d)), R"({"repaired":0,"tombstoned":0,"orphans":0,"swept":0,"republished":0})");

    // One day in milliseconds: 24 * 60 * 60 * 1000.
    const std::int64_t day = 86'400'000;
    const std::int64_t now = vault::now_unix_millis();
    struct Tomb {
        std::string id;
        std::int64_t age_days;
        bool acked;
        bool queued;
        bool swept;
    };
    // A tombstone goes when three things hold together: it is over a year old, the service has
    // acknowledged it, and no change of it waits in the outbox. The first row meets them all, and
    // the others each miss one. Sweeping an unacknowledged or queued one would lose a deletion the
    // service may not know of yet.
    const std::vector<Tomb> tombs = {
        {"t-366", 366, true, false, true},
        {"t-364", 364, true, false, false},
        {"t-unacked", 400, false, false, false},
        {"t-queued", 400, true, true, false},
    };
    for (const auto& t : tombs) {
        // updated_at carries the age: 366 days back is now - 31,622,400,000 ms. A server_seq, here
        // 7, marks the row as acknowledged, and NULL as never acknowledged.
        d.exec("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at, "
               "deleted, server_seq) VALUES ('" + t.id + "', 'vault:u1', 'vault-1', 'password', '', '', " +
               std::to_string(now - t.age_days * day) + ", 1, " + (t.acked ? "7" : "NULL") + ")");
        if (t.queued)
            d.exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
                   "VALUES ('vault:u1', 'vault_records', '" + t.id + "', 'delete', '{}', 1, 0)");
    }
    EXPECT_EQ(reconcile(d)["swept"], 1);
    for (const auto& t : tombs)
        EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_items WHERE id = '" + t.id + "'"), t.swept ? 0 : 1) << t.id;
    // The run stamps its own time; a minute of tolerance absorbs the time the test takes.
    EXPECT_NEAR(d.query("SELECT CAST(value AS INTEGER) FROM vault_device WHERE key = 'last_reconcile_at'"),
                vault::now_unix_millis(), 60'000);
}

// With the outbox emptied before the first push, the rows exist on the device alone and nothing
// would ever send them. Reconcile has to notice this from the rows themselves.
TEST_F(VaultSync, ReconcileRequeuesAnEnrolledScopeThatTheServiceNeverSaw) {
    Device d(service, "tok-a", "client-a", true);
    d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    const std::string off = d.put(std::nullopt, "Diary", J(R"({"text":"t"})"));
    d.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    d.exec("UPDATE vault_items SET sync_mode = 'off' WHERE id = '" + off + "'");
    d.exec("DELETE FROM outbox");
    // repaired is the meta row; republished is Mail and Bank. Diary is 'off' and must not be
    // queued, so a count of 3 would mean that a private item leaks out.
    EXPECT_EQ(compact(reconcile(d)), R"({"repaired":1,"tombstoned":0,"orphans":0,"swept":0,"republished":2})");
    d.cycle();
    EXPECT_EQ(service.state("vault:u1")["entities"].size(), 3u) << "the meta row and the two syncing items";
    // After the push the rows are acknowledged, so a further run must not queue them again.
    EXPECT_EQ(compact(reconcile(d)), R"({"repaired":0,"tombstoned":0,"orphans":0,"swept":0,"republished":0})");
}

Json status(Device& d) {
    auto r = vault_sync_status(d.shared(), d.db());
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(Json());
}

TEST_F(VaultSync, ARefusalForAFreshSignInBlocksThePushUntilTheServiceAnswers) {
    Device d(service, "tok-a", "client-a", true);
    // Queues the meta upsert first: a refusal is noted as a push block just while that upsert
    // waits in the outbox, so without this call nothing would be stored below.
    reconcile(d);
    service.faults(J(R"([{"match":{"route":"push"},"status":403,"json":{"error":"recent_auth_required"}}])"));
    (void)d.try_cycle();
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'rekey_push_blocked'"), "reauth");
    EXPECT_EQ(status(d)["rekeyPush"], "reauth");
    // The fault is used up by the failed cycle. This one pushes again in spite of the block, and
    // the accepted push removes it.
    d.cycle();
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'rekey_push_blocked'"), "<none>");
    EXPECT_TRUE(status(d)["rekeyPush"].is_null());
}

// The scope of the hold depends on what is too new. An unreadable item concerns itself alone, but
// an unreadable meta row may change the rules for the whole vault, so pushing under the old ones
// has to stop.
TEST_F(VaultSync, ANewerBuildsStagedMetaHoldsEveryPushAndANewerItemOnlyItself) {
    Device d(service, "tok-a", "client-a", true);
    const std::string mine = d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    inject(service, "i9", {{"payload", R"({"v":3})"}, {"vault_id", kVaultId}}, false);
    d.cycle();
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox"), 0) << "an item of a newer build holds only itself";

    inject(service, "__meta__", {{"payload", R"({"v":2,"kdf":{"v":1},"sn":"a","sc":"b"})"}, {"vault_id", kVaultId}},
           false);
    // Pulls the newer meta row onto the device before the edit is made. The next cycle then starts
    // with the hold in place and must leave the edit in the outbox.
    d.cycle();
    d.put(mine, "Mail 2", J(R"({"password":"m2"})"));
    d.cycle();
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox WHERE entity_id = '" + mine + "'"), 1)
        << "a newer build's meta row holds every push of the scope";
    EXPECT_EQ(status(d)["updateRequired"], true);
}

// The members that move with the clock, replaced by whether they are set.
Json steady(Json s) {
    // A null passes through unchanged, so the exact comparison still tells an unset time from a
    // set one.
    for (const char* key : {"lastSyncedAt", "stagedOldestAgeMs"})
        if (!s[key].is_null()) s[key] = "<set>";
    return s;
}

TEST_F(VaultSync, TheStatusReadsWhatTheServiceAndTheDeviceLeft) {
    Device d(service, "tok-a", "client-a", true);
    d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    d.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    d.cycle();
    // The time comes from the device's own key block, as it differs from run to run;
    // passphraseSetAt must repeat it unchanged.
    const std::string created_at = J(*d.meta().kdf)["wraps"]["pass"]["createdAt"];
    // The expected text is parsed and printed again, so both sides have the same form. Two pushed
    // items give mirrorRows 2 and pullCursor 2, with nothing staged or pending.
    EXPECT_EQ(compact(steady(status(d))),
              compact(J(R"({"eligible":true,"ineligibleReason":null,"migrated":true,"enrolled":true,)"
                        R"("scopeId":"vault:u1","vaultId":"vault-1","mirrorRows":2,"staged":0,)"
                        R"("stagedOldestAgeMs":null,"pending":0,"pullCursor":2,"oversizeItems":[],"lastError":null,)"
                        R"("lastSyncedAt":null,"keyEpoch":1,"passphraseSetAt":")" +
                        created_at +
                        R"(","updateRequired":false,"rekey":null,"rekeyPush":null,"parked":[]})")));

    // From here the state is written by hand, so that each stored text can be traced to the member
    // the status derives from it.
    d.exec(R"(INSERT OR REPLACE INTO vault_device VALUES ('oversize_items', '{"big":120000,"huge":95000}'))");
    d.exec("INSERT OR REPLACE INTO vault_device VALUES ('last_transport_error', 'offline: refused')");
    // The cursor is stored as text, and a leading plus sign is accepted: '+17' reads as 17.
    d.exec("UPDATE sync_state SET pull_cursor = '+17' WHERE workspace_id = 'vault:u1'");
    d.exec("INSERT OR REPLACE INTO vault_device VALUES ('last_synced_at', '1234')");
    // Two changes of one item and one of the meta row: staged counts changes and gives 3, while
    // the pending count takes distinct items without the meta row and gives 1.
    d.exec("INSERT INTO vault_incoming (item_id, source, deleted, data, updated_at, received_at) "
           "VALUES ('x', 'pull', 0, '{}', 1, 1), ('x', 'pull', 0, '{}', 2, 2), ('__meta__', 'pull', 1, '', 3, 3)");
    ASSERT_TRUE(d.db()
                    .with_conn([](Connection& conn) -> std::expected<void, std::string> {
                        // Parking takes the sequence numbers of the changes it covers, so the
                        // group is read first and its numbers collected. Both of x's changes go in
                        // together and show up as one parked entry.
                        auto group = sync::vault_records::staged_for(conn, "x");
                        if (!group) return std::unexpected(group.error());
                        std::vector<std::int64_t> seqs;
                        for (const auto& c : *group) seqs.push_back(c.seq);
                        auto parked = sync::vault_records::park_group(conn, "x", seqs, kNoKeyOpens, 10);
                        if (!parked) return std::unexpected(parked.error());
                        return {};
                    })
                    .has_value());
    // The guard is a temporary that ends with this statement, so it is no longer held when the
    // status is read. The status must still answer while locked, since its facts need no key.
    vault::lock_now(**vault::lock_state(d.shared()));
    const Json s = status(d);
    EXPECT_EQ(s["eligible"], false);
    EXPECT_EQ(s["ineligibleReason"], "vault_locked");
    EXPECT_EQ(s["pullCursor"], 17);
    EXPECT_EQ(s["lastSyncedAt"], 1234);
    EXPECT_EQ(compact(s["oversizeItems"]), R"([{"id":"big","bytes":120000},{"id":"huge","bytes":95000}])");
    // Two errors are stored, the oversize list and the transport error, and the oversize one is
    // shown first.
    EXPECT_EQ(s["lastError"], "big is 120000 bytes, over the 90000-byte limit \u2014 it is NOT syncing");
    // Parked changes are still staged: two of x and one of the meta row.
    EXPECT_EQ(s["staged"], 3);
    EXPECT_GT(s["stagedOldestAgeMs"].get<std::int64_t>(), 0);
    ASSERT_EQ(s["parked"].size(), 1u);
    EXPECT_EQ(s["parked"][0]["itemId"], "x");
    auto pending = vault_sync_pending_count(d.db());
    ASSERT_TRUE(pending.has_value()) << pending.error();
    EXPECT_EQ(*pending, 1u) << "one item however many of its changes wait; the meta row not counted";
    // With the oversize list gone, the transport error stored earlier comes through.
    d.exec("DELETE FROM vault_device WHERE key = 'oversize_items'");
    EXPECT_EQ(status(d)["lastError"], "offline: refused");
}

TEST_F(VaultSync, TheUnlockHealsTheStrandedMetaRowDrainsAndReconciles) {
    Device d(service, "tok-a", "client-a", true);
    // An unprotected account row beside a protected one left under vault:local.
    d.exec("UPDATE vault_meta SET kdf = NULL");
    {
        // Copies the account row and changes just the scope and the key block, so the two rows
        // share a vault id and differ in protection. That is the situation in which the stranded
        // row should win.
        const VaultMetaRow account = d.meta();
        auto r = d.db().with_conn([&](Connection& conn) {
            VaultMetaRow local = account;
            local.workspace_id = "vault:local";
            local.kdf = text_of(core::v1_block(kVaultId, key_of(1), kChainPass, kChainWords));
            return vault::upsert_vault_meta(conn, local);
        });
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // Sealed under the key the device holds, so the drain can open it and turn the staged change
    // into an item.
    const std::string payload = item_payload("i7", envelope("note", "Note"), J(R"({"text":"t"})"), key_of(1));
    d.exec("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, updated_at, received_at) "
           "VALUES ('i7', 'pull', 0, '" + payload + "', 'vault-1', 5000, 1)");
    {
        // on_unlock works on the state behind a guard the caller already holds. The block releases
        // it before the checks below.
        auto guard = vault::lock_state(d.shared()).value();
        vault::on_unlock(d.app(), *guard);
    }
    EXPECT_EQ(rows_under(d, "vault:local"), "vault_meta=0 vault_items=0 outbox=0 sync_state=0");
    // The key block came from the stranded row: the account's own had been cleared above.
    EXPECT_TRUE(d.meta().kdf.has_value());
    EXPECT_EQ(d.item("i7"), R"(Note|{"text":"t"})");
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__'"), 1) << "the healed row is queued";
    // A stored time shows that the unlock went on to reconcile after healing and draining.
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'last_reconcile_at'") == "<none>", false);
}

TEST(VaultSyncCommands, EveryCommandIsBound) {
    command::CommandTable table;
    // A name that was not registered gives a null handler, and the loop goes on after a failure,
    // so one run lists all the missing names.
    register_commands(table);
    for (const char* name : {"vault_sync_drain", "vault_sync_enroll", "vault_sync_migrate", "vault_sync_reconcile",
                             "vault_sync_status", "vault_sync_pending_count", "vault_sync_disenroll",
                             "vault_sync_forget_cloud", "vault_sync_delete_everywhere", "vault_keep_on_device",
                             "vault_upload_kept", "vault_cap_kept_count"})
        EXPECT_NE(table.handler(name), nullptr) << name;
    // The pointer and the size are asserted before indexing, as a missing entry would otherwise
    // crash the test instead of failing it.
    const auto* args = table.arguments("vault_sync_delete_everywhere");
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(args->size(), 2u);
    EXPECT_EQ((*args)[0].key, "id");
    EXPECT_EQ((*args)[1].key, "confirm");
}

// With both tables empty the status must still succeed: counts and the cursor read 0, facts
// without a source read null, and the scope falls back to "vault:local".
TEST_F(VaultSync, ADatabaseWithoutAVaultIsNotEligible) {
    Device d(service, "tok-a", "client-a", false, false);
    d.exec("DELETE FROM vault_meta");
    d.exec("DELETE FROM vault_device");
    const Json s = status(d);
    EXPECT_EQ(compact(s),
              R"({"eligible":false,"ineligibleReason":"vault_absent","migrated":false,"enrolled":false,)"
              R"("scopeId":"vault:local","vaultId":null,"mirrorRows":0,"staged":0,"stagedOldestAgeMs":null,)"
              R"("pending":0,"pullCursor":0,"oversizeItems":[],"lastError":null,"lastSyncedAt":null,)"
              R"("keyEpoch":null,"passphraseSetAt":null,"updateRequired":false,"rekey":null,"rekeyPush":null,)"
              R"("parked":[]})");
    // The call takes neither the device nor its database, so "already" does not depend on the
    // vault just deleted.
    EXPECT_EQ(compact(vault_sync_migrate()), R"({"state":"already","items":0,"tombstones":0,"backupPath":null})");
}

}  // namespace
}  // namespace quorvy::vault_sync::test
