// The passkey store on an unlocked, protected vault: the engine cycle's move
// of embedded passkeys into records, the passkeys array check of the writes
// and the passkey records setting.
#include "master_support.hpp"
#include "sync/engine/neighbours.hpp"
#include "vault/passkey_store.hpp"
#include "vault_core/passkey_records.hpp"

namespace quorvy::vault::test {
namespace {

// Writes logins with embedded passkeys through vault_put_item and follows those passkeys into rows
// of their own. Nothing moves until a test calls cycle(), which stands in for the sync engine's
// turn, so the tests compare record and event counts from before and after it. The move waits
// while the vault is locked, its state is held or staged rows are present, and a later cycle
// catches up. passkey() puts a private key into its entry so that a read can show it was stripped.
Json passkey(const std::string& credential) {
    return Json{{"credentialId", credential}, {"rpId", "example.com"}, {"userName", "ann"},
                {"privateKey", "secret-" + credential}, {"signCount", 0}, {"createdAt", "2024-05-05T00:00:00Z"}};
}

class PasskeyStoreTest : public MasterApp {
protected:
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(kPass);
    }
    // No id is sent, so each call makes a new login, and the id comes from the reply.
    std::string put_login(Json passkeys) {
        Json item{{"type", "password"}, {"name", "site"}, {"data", {{"username", "ann"}, {"passkeys", passkeys}}}};
        return ok("vault_put_item", args({{"item", std::move(item)}}))["id"];
    }
    // The shell keeps the events of the whole test, so a single count says little; tests take one
    // beforehand and compare the difference.
    std::size_t changes() {
        std::size_t n = 0;
        for (const auto& [name, payload] : shell->events()) n += name == "vault:changed";
        return n;
    }
    // Counts the live records of all logins together; a test that needs one login's records has to
    // search idx as well.
    std::int64_t records() {
        return count("SELECT COUNT(*) FROM vault_items WHERE item_type = 'passkey' AND deleted = 0");
    }
    void cycle() { sync::neighbours::passkeys_move_on_engine_cycle(handle()); }
};

TEST_F(PasskeyStoreTest, EmbeddedPasskeysMoveIntoRecordsOnTheEngineCycle) {
    // The ids are given in reverse order so that the sorted read further down proves something,
    // and the third entry has no credentialId to build a record id from.
    const std::string id = put_login(Json::array({passkey("cB"), passkey("cA"), Json{{"name", "no id"}}}));
    const std::size_t before = changes();
    cycle();
    // Two passkeys moved but only one event was sent: the move is announced once per cycle, not
    // once per record.
    EXPECT_EQ(changes(), before + 1);
    EXPECT_EQ(records(), 2);
    for (const char* c : {"cA", "cB"}) {
        // The record id follows from the login id and the credential id, so the expected row can
        // be named without searching for it.
        const std::string rid = vault_core::passkey_records::record_id(id, c);
        // The idx column is readable without the key, so the exact text matters: for a login L1 it
        // is {"loginId":"L1","rpId":"example.com"}, with no user name and no secret.
        EXPECT_EQ(one("SELECT idx || ' ' || sync_mode FROM vault_items WHERE id = '" + rid + "'"),
                  R"({"loginId":")" + id + R"(","rpId":"example.com"} inherit)");
        // Sync is on and the vault protected: the record is queued.
        db().with_conn([&](Connection& c) -> std::expected<int, std::string> {
            auto queued = outbox(c);
            EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [&](auto& e) { return e.entity_id == rid; })) << rid;
            return 0;
        });
    }
    // The login reads as before: its passkeys from the records, sorted, the
    // one without an id still embedded, secrets stripped.
    Json got = ok("vault_get_item", args({{"id", id}}));
    // Two come from records and one is still embedded; the reader of a login cannot tell them
    // apart by place.
    ASSERT_EQ(got["data"]["passkeys"].size(), 3u);
    EXPECT_EQ(got["data"]["passkeys"][0]["credentialId"], "cA");
    EXPECT_EQ(got["data"]["passkeys"][1]["credentialId"], "cB");
    EXPECT_EQ(got["data"]["passkeys"][2]["name"], "no id");
    EXPECT_FALSE(got["data"]["passkeys"][0].contains("privateKey"));
    // The link to the login belongs to the record and is taken out again when the passkey is shown
    // inside that login.
    EXPECT_FALSE(got["data"]["passkeys"][0].contains("loginId"));
    EXPECT_EQ(got["data"]["passkeysDeleted"], Json::array());
    EXPECT_EQ(ok("vault_list")[0]["index"]["passkeyCount"], 3);
    // Nothing left to move: a second cycle changes nothing.
    cycle();
    // The entry without an id is still embedded and must not count as work to do, or every cycle
    // would send another event.
    EXPECT_EQ(changes(), before + 1);
    // The login's sync mode reaches its records; a delete takes them along.
    ok("vault_put_item", args({{"item", {{"id", id}, {"type", "password"}, {"name", "site"}, {"sync", "off"},
                                         {"data", {{"username", "ann"}}}}}}));
    // The put named only the login, yet both of its record rows now carry its mode.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE item_type = 'passkey' AND sync_mode = 'off'"), 2);
    ok("vault_delete_item", args({{"id", id}}));
    EXPECT_EQ(records(), 0);
}

TEST_F(PasskeyStoreTest, NoMoveWhileLockedBusyOrStagedRowsWait) {
    const std::string id = put_login(Json::array({passkey("cA")}));
    const std::size_t before = changes();
    // Busy: someone else holds the vault state.
    with_state([&](VaultState&) {
        // The cycle runs inside the callback that holds the state, so it has to give up at once;
        // waiting for the state would hang here.
        cycle();
        return 0;
    });
    // Staged remote rows wait for their drain.
    sql("INSERT INTO vault_incoming (item_id, source, updated_at, received_at) VALUES ('x', 'pull', 1, 1)");
    cycle();
    // Cleared so that the next attempt is held back by the lock alone.
    sql("DELETE FROM vault_incoming");
    // Locked.
    ok("vault_lock");
    cycle();
    // Checked once for all three attempts: no record was made and no event sent.
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(changes(), before);
    unlock_with(kPass);
    cycle();
    // The same login moves now, so a skipped cycle only delays the move.
    EXPECT_EQ(records(), 1);
}

TEST_F(PasskeyStoreTest, ALoginWhosePasskeysAreNoRecordsKeepsThemAndTheOthersMove) {
    // This entry passes the check of the write but holds nothing besides its id, which is not
    // enough for a record.
    const std::string kept = put_login(Json::array({Json{{"credentialId", "c0"}}}));
    const std::string moved = put_login(Json::array({passkey("cA")}));
    cycle();
    EXPECT_EQ(records(), 1);
    // The login id is part of idx, so the search shows that the one record belongs to the second
    // login.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE item_type = 'passkey' AND idx LIKE '%" + moved + "%'"), 1);
    // The whole array is compared: the entry that could not move is neither dropped nor altered,
    // and it does not stop the other login.
    EXPECT_EQ(ok("vault_get_item", args({{"id", kept}}))["data"]["passkeys"], Json::array({Json{{"credentialId", "c0"}}}));
}

TEST_F(PasskeyStoreTest, MalformedPasskeysAreRefusedAndNothingIsWritten) {
    // Deleted rows are counted too, so even a row written and then marked deleted would show up.
    const std::int64_t rows = count("SELECT COUNT(*) FROM vault_items");
    const struct {
        Json passkeys;
        std::string error;
    } cases[] = {
        {Json::object(), "invalid_input: passkeys must be an array"},
        {"x", "invalid_input: passkeys must be an array"},
        {Json::array({"x"}), "invalid_input: passkeys[0] must be an object"},
        {Json::array({Json{{"credentialId", 3}}}), "invalid_input: passkeys[0].credentialId must be non-empty text"},
        {Json::array({passkey("a"), Json{{"rpId", ""}}}), "invalid_input: passkeys[1].rpId must be non-empty text"},
        {Json::array({Json{{"signCount", -1}}}), "invalid_input: passkeys[0].signCount must be a non-negative integer"},
        {Json::array({Json{{"createdAt", "yesterday"}}}), "invalid_input: passkeys[0].createdAt is not a readable time stamp"},
        {Json::array({Json{{"lastUsedAt", 5}}}), "invalid_input: passkeys[0].lastUsedAt is not a readable time stamp"},
        {Json::array({Json{{"updatedAtMs", "1"}}}), "invalid_input: passkeys[0].updatedAtMs must be an integer"},
        {Json::array({passkey("a"), passkey("a")}),
         "invalid_input: passkeys[1] repeats the credentialId of an earlier passkey"},
    };
    for (const auto& c : cases) {
        Json item{{"type", "password"}, {"name", "site"}, {"data", {{"passkeys", c.passkeys}}}};
        // The full message is compared, including the place counted from zero: a good first entry
        // followed by a bad one is reported as passkeys[1].
        EXPECT_EQ(refused("vault_put_item", args({{"item", item}})), c.error) << c.passkeys.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items"), rows);
    // Null passkeys, a null last use and unknown members pass.
    Json fine = passkey("a");
    fine["lastUsedAt"] = nullptr;
    fine["transports"] = Json::array({"internal"});
    put_login(Json::array({fine}));
    Json item{{"type", "password"}, {"name", "s2"}, {"data", {{"passkeys", nullptr}}}};
    ok("vault_put_item", args({{"item", item}}));
    // Two logins were added and no passkey records, since no cycle has run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items"), rows + 2);
}

TEST_F(PasskeyStoreTest, PullsRecordWhetherTheServerKeepsRecords) {
    auto setting = [&] { return one("SELECT value FROM vault_device WHERE key = 'passkey_records:vault:local'"); };
    // On comes first and off second, so the second write has to replace the stored value and not
    // merely insert a missing one.
    for (bool on : {true, false}) {
        db().with_conn([&](Connection& c) { return sync::neighbours::passkeys_set_records_on(c, "vault:local", on); })
            .value();
        EXPECT_EQ(setting(), on ? "1" : "0");
    }
}

}  // namespace
}  // namespace quorvy::vault::test
