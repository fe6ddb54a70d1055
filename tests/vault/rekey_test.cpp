// The re-key through the real dispatcher: preflight, prepare, commit with its
// retryable refusals, every item sealed again, the pre-re-key snapshot and the
// 30-day grace period under a moved clock; the Python reference opens the
// result through the key ring. Also the restore of another scope's snapshot.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/base64.hpp"
#include "master_support.hpp"
#include "sync/engine/engine.hpp"
#include "vault/rekey.hpp"
#include "vault_core/time.hpp"

namespace quorvy::vault::test {
namespace {

namespace fs = std::filesystem;

// Runs the re-key as its two commands and then opens the stored rows by hand with the old and the
// new key. The clock is the fixture's `now`, so the life of a handle, the age of a sign-in and the
// grace period are moved by assignment. Prepare hands out a handle and recovery words; commit
// takes the handle, seals the live rows again, raises the epoch and queues uploads. The scope sets
// the rules: vault:local re-keys signed out, while vault:ws-1 needs an empty outbox and a fresh
// second factor. Tests empty the outbox where a push would have.
constexpr std::int64_t kT = 1'900'000'000;
constexpr std::int64_t kDay = 86'400;
constexpr const char* kThird = "velvet harbor quasar";
constexpr const char* kFourth = "copper meadow nebula";

// Only the middle part of the token carries the claims under test; the other two are fixed. With
// padded set, the payload keeps its trailing equals signs, a form the verdict has to accept as
// well.
std::string token_with(const std::string& claims, bool padded = false) {
    using namespace common::base64;
    std::string payload = encode(claims, Alphabet::url_safe, padded ? Padding::required : Padding::forbidden);
    return "eyJhbGciOiJub25lIn0." + payload + ".c2ln";
}

// Fresh is meant relative to kT. A test that moves the clock must pass its own time, or the
// sign-in is too old after 480 seconds.
std::string fresh_token(std::int64_t at = kT) {
    return token_with(R"({"sub":"u1","auth_time":)" + std::to_string(at) + R"(,"amr":["pwd","otp"]})");
}

class RekeyTest : public MasterApp {
protected:
    void SetUp() override {
        MasterApp::SetUp();
        now = kT;
        // The callback reads `now` on each call, so an assignment in a test counts from the next
        // command on.
        set_unix_clock([this] { return now.load(); });
    }
    void TearDown() override {
        // The callback holds a pointer to this fixture, so it has to be taken out before the
        // fixture is destroyed.
        set_unix_clock({});
        MasterApp::TearDown();
    }

    fs::path dir() { return sync::account_dir(handle()).value(); }
    fs::path pre_rekey() { return dir() / "vault.snapshot.pre-rekey.json"; }

    // Returns a copy, so a test can keep the old key after a commit has put a new one into the
    // state. The vault must be unlocked, as the key is read without a check.
    Dek held() {
        return with_state([](VaultState& s) { return *s.dek; });
    }
    // A protected, unlocked vault with a snapshot file.
    void protected_vault(const std::string& scope = "vault:local") {
        // The scope has to be stored before bootstrap, so that the vault is set up under it.
        if (scope != "vault:local")
            sql("INSERT OR REPLACE INTO vault_device (key, value) VALUES ('scope_id', '" + scope + "')");
        bootstrap();
        unlock_with(kPass);
        // The empty patch changes no setting; the command is called because it writes the snapshot
        // file.
        ok("vault_settings_set", args({{"patch", Json::object()}}));
    }
    void sign_in(const std::optional<std::string>& token) {
        auto* engine = handle().try_state<sync::engine::EngineState>();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(engine, nullptr);
        if (!token) {
            engine->set_auth(std::nullopt);
            return;
        }
        sync::engine::AuthCfg cfg;
        cfg.token = common::SecretBytes(std::string_view(*token));
        cfg.base_url = "http://127.0.0.1:9";
        cfg.client_id = "desktop";
        engine->set_auth(std::move(cfg));
    }
    Json prepare(const std::string& current, const std::string& next) {
        return ok("vault_master_rekey_prepare", args({{"current", current}, {"next", next}, {"confirm", next}}));
    }
    std::string prepare_refused(const std::string& current, const std::string& next, const std::string& confirm) {
        return refused("vault_master_rekey_prepare",
                       args({{"current", current}, {"next", next}, {"confirm", confirm}}));
    }
    Json commit(const Json& handle) { return ok("vault_master_rekey_commit", args({{"handle", handle}})); }
    std::string commit_refused(const Json& handle) {
        return refused("vault_master_rekey_commit", args({{"handle", handle}}));
    }
    // For tests that do not need the recovery words, which are dropped here along with the rest of
    // the prepare answer.
    Json rekey(const std::string& current, const std::string& next) { return commit(prepare(current, next)["handle"]); }

    // Includes deleted rows. Tests take the first and last entry, so they rely on the order:
    // `tomb` comes after the numbered items, and `b` after `a`.
    std::vector<VaultItemRow> rows() {
        return db().with_conn([](Connection& c) { return item_rows_of(c, scope_of(c)); }).value();
    }
    // Empty means that this key does not open the row. The vault id and the row id are bound into
    // the seal, so both must be those the row was sealed with.
    std::optional<Json> open_row(const VaultItemRow& row, const Dek& key) {
        auto aad = vault_core::aad::item_aad(row.vault_id, row.id).value();
        auto body = vault_core::item::decrypt_blob(key.bytes(), aad, row.nonce.value_or(""), row.data.value_or(""));
        if (!body) return std::nullopt;
        return *body;
    }
    // Keeps the order of the outbox, so a test can also check what is sent first.
    std::vector<std::string> upserts() {
        std::vector<std::string> out;
        const auto entries =
            db().with_conn([](Connection& c) -> std::expected<std::vector<OutboxEntry>, std::string> {
                    return outbox(c);
                }).value();
        for (const auto& e : entries)
            if (e.op == "upsert") out.push_back(e.entity_id);
        return out;
    }
    // Other changes of the master send the same event name, so the op is checked too; the latest
    // match wins.
    std::optional<Json> rekey_event() {
        std::optional<Json> last;
        for (const auto& [name, payload] : shell->events())
            if (name == "vault:master-changed" && payload["op"] == "rekey") last = payload;
        return last;
    }
    // The key is copied before the connection is taken, so the vault state is not entered from
    // inside the database callback. True means the key block was pruned; the old snapshot copy can
    // go even when the answer is false.
    std::expected<bool, std::string> cleanup(std::int64_t at, bool prune_allowed) {
        const Dek key = held();
        return db().with_conn([&](Connection& c) {
            return vault_rekey::cleanup_if_due(c, scope_of(c), key, at, prune_allowed);
        });
    }
    // File times use a clock with its own epoch, so the value is converted to system time and cut
    // to whole seconds before it is compared with kT.
    std::int64_t mtime(const fs::path& path) {
        auto at = fs::file_time_type::clock::to_sys(fs::last_write_time(path));
        return std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
    }

    std::atomic<std::int64_t> now{kT};
};

// A sign-in counts from 480 seconds back to 60 seconds ahead. With kT at 1900000000, an auth_time
// of 1899999520 passes and 1899999519 does not; 1900000060 passes and 1900000061 does not.
TEST(RekeyAuthVerdict, SignInAgeAndSecondFactorBoundaries) {
    using vault_rekey::auth_verdict;
    const std::string reauth = "rekey_reauth_required", second = "rekey_second_factor_required";
    // Both arguments are raw JSON text, which lets a case pass a float, a quoted number or a
    // number too large for 64 bits. An empty amr leaves the member out altogether.
    const auto claims = [](const std::string& at, const std::string& amr) {
        return token_with(R"({"auth_time":)" + at + (amr.empty() ? "" : R"(,"amr":)" + amr) + "}");
    };
    const std::string otp = R"(["pwd","otp"])";
    // An empty expected text means accepted. The cases that ask for a second factor all have a
    // good auth_time, so only the amr can be the reason.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, reauth},
        {"abc.def", reauth},                                            // one dot
        {"a.!!!.c", reauth},                                            // not base64url
        {token_with("[1,2]"), reauth},                                  // not an object
        {token_with(R"({"amr":["otp"]})"), reauth},                     // no auth_time
        {claims(std::to_string(kT - 480), otp), ""},
        {claims(std::to_string(kT - 481), otp), reauth},
        {claims(std::to_string(kT + 60), otp), ""},
        {claims(std::to_string(kT + 61), otp), reauth},
        {claims("1.9e9", otp), reauth},                                 // a float, even if exact
        {claims("\"1900000000\"", otp), reauth},
        {claims("9223372036854775808", otp), reauth},                  // beyond signed 64 bits
        {claims("-9223372036854775808", otp), reauth},
        {claims(std::to_string(kT), R"(["pwd"])"), second},
        {claims(std::to_string(kT), R"(["OTP"])"), second},             // case counts
        {claims(std::to_string(kT), R"("otp")"), second},              // not an array
        {claims(std::to_string(kT), ""), second},
        {claims(std::to_string(kT), R"([1,"hwk"])"), ""},
        {token_with(R"({"auth_time":1900000000,"amr":["passkey"] })", true), ""},  // payload ends in "=="
    };
    for (const auto& [token, expected] : cases) {
        auto verdict = auth_verdict(token ? std::optional<std::string_view>(*token) : std::nullopt, kT);
        EXPECT_EQ(verdict ? std::string() : verdict.error(), expected) << token.value_or("<none>");
    }
}

TEST_F(RekeyTest, ResealsEveryLiveItemAndQueuesOnlyTheSyncingOnes) {
    protected_vault();
    // Kept from before the commit, which replaces the key in the state.
    const Dek old_key = held();
    for (int i = 0; i < 100; ++i) {
        char id[8];
        // The zero padding makes the text order of the ids the same as their number order, from
        // i000 to i099.
        std::snprintf(id, sizeof id, "i%03d", i);
        VaultItemRow row = item(id, "password", J(R"({"password":"p)" + std::to_string(i) + R"("})"), &old_key,
                                vault_id());
        // Of the numbers 0 to 99, 34 leave no remainder and are off, 33 are on and 33 inherit.
        row.sync_mode = i % 3 == 0 ? "off" : i % 3 == 1 ? "on" : "inherit";
        ASSERT_TRUE(db().with_conn([&](Connection& c) { return upsert_item_row(c, row, nullptr); }));
    }
    put_item("tomb", "note", J(R"({"text":"gone"})"), old_key, true);
    // A device-only vault re-keys signed out with rows queued; only upserts are dropped.
    sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
        "('vault:local', 'vault_records', 'stale', 'upsert', '{}', 1), "
        "('vault:local', 'vault_records', 'gone', 'delete', 'null', 1)");
    // Writes the snapshot again, now with the items in it; its bytes are what the copy from before
    // the re-key must match.
    ok("vault_settings_set", args({{"patch", Json::object()}}));
    const std::string before = sync::testing::read_file(dir() / "vault.snapshot.json");
    const auto tomb_before = rows().back();

    Json prepared = prepare(kPass, kNext);
    EXPECT_EQ(prepared["words"].size(), 12u);
    EXPECT_EQ(prepared["kdfMs"], 0);
    EXPECT_EQ(prepared["handle"].get<std::string>().size(), 36u);
    Json report = commit(prepared["handle"]);
    // All 100 live items are sealed again and the deleted one is not counted. Only the 33 set to
    // on and the 33 that inherit are queued, which makes 66.
    EXPECT_EQ(compact(report), R"({"items":100,"queued":66,"keyEpoch":2})");
    EXPECT_EQ(compact(*rekey_event()), R"({"op":"rekey","keyEpoch":2})");

    const Dek new_key = held();
    EXPECT_FALSE(new_key.equals(old_key));
    int opened = 0;
    for (const auto& row : rows()) {
        if (row.deleted) {
            // The whole row is compared, so the deleted one was not even sealed again with the
            // same content.
            EXPECT_EQ(row, tomb_before);
            continue;
        }
        auto body = open_row(row, new_key);
        ASSERT_TRUE(body) << row.id;
        // The number is read back from the id: i042 gives 42, so the password must be p42. This
        // shows that no two bodies were swapped.
        EXPECT_EQ((*body)["password"], "p" + std::to_string(std::stoi(row.id.substr(1))));
        // A row the old key could still open would mean that it was left out of the rewrite.
        EXPECT_FALSE(open_row(row, old_key)) << row.id;
        ++opened;
    }
    // Guards the loop itself, which would also pass if there were no live rows to look at.
    EXPECT_EQ(opened, 100);
    auto queued = upserts();
    // One more than the report says, because the report counts items and the key block is queued
    // beside them.
    EXPECT_EQ(queued.size(), 67u);
    // The key block goes ahead of the rows that need it, so a receiver gets the new block before
    // items sealed with the new key.
    EXPECT_EQ(queued.front(), "__meta__");
    EXPECT_EQ(std::count(queued.begin(), queued.end(), "stale"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE op = 'delete'"), 1);

    Json kdf_now = block();
    EXPECT_EQ(kdf_now["v"], 2);
    EXPECT_EQ(kdf_now["epoch"], 2);
    // The one entry stands for the key just replaced, which the block keeps through the grace
    // period.
    EXPECT_EQ(kdf_now["prev"].size(), 1u);
    EXPECT_EQ(kdf_now["rekeyProof"].size(), 1u);
    EXPECT_EQ(sync::testing::read_file(pre_rekey()), before);
    // The copy is dated by the vault's clock and not by the machine's, because the clean-up later
    // goes by this file time.
    EXPECT_EQ(mtime(pre_rekey()), kT);
    // The kdf member is JSON kept as text inside the JSON file, hence the two parses; both sides
    // are made compact so that spacing does not matter.
    for (const char* file : {"vault.snapshot.json", "vault.snapshot.json.bak"})
        EXPECT_EQ(compact(J(J(sync::testing::read_file(dir() / file))["meta"]["kdf"].get<std::string>())),
                  compact(kdf_now))
            << file;

    // Locking drops the held key, so the unlocks below have to work from the stored key block.
    ok("vault_lock");
    EXPECT_EQ(refused("vault_unlock_with_secret", args({{"secret", kPass}})), "bad_passphrase");
    EXPECT_EQ(unlock_with(kNext)["itemCount"], 100);
    EXPECT_TRUE(held().equals(new_key));
}

TEST_F(RekeyTest, ReferenceOpensOldAndNewRowsThroughTheRing) {
    protected_vault();
    put_item("a", "password", J(R"({"password":"alpha"})"), held());
    put_item("b", "note", J(R"({"text":"beta"})"), held());
    // Saved before the first re-key, since the table keeps only the latest sealing of a row.
    const VaultItemRow epoch1_a = rows().front();
    rekey(kPass, kNext);
    const VaultItemRow epoch2_b = rows().back();
    // Prepare and commit are called one by one here because the recovery words of this re-key are
    // needed below.
    Json prepared = prepare(kNext, kThird);
    EXPECT_EQ(commit(prepared["handle"])["keyEpoch"], 3);

    Json fixture = Json::object();
    fixture["vaultId"] = vault_id();
    fixture["kdf"] = block();
    fixture["pass"] = kThird;
    fixture["recovery"] = joined(prepared["words"].get<std::vector<std::string>>());
    fixture["rows"] = Json::array();
    std::vector<VaultItemRow> all = rows();
    // Adds the two older sealings, so `a` and `b` each appear twice: at epoch 3 from the table,
    // and at epochs 1 and 2 from the saved rows.
    all.push_back(epoch1_a);
    all.push_back(epoch2_b);
    for (const auto& row : all) {
        Json r = Json::object();
        r["id"] = row.id;
        r["nonce"] = row.nonce.value();
        r["data"] = row.data.value();
        fixture["rows"].push_back(r);
    }
    const fs::path path = dir() / "ring.json";
    std::ofstream(path) << compact(fixture);
    const std::string cmd = std::string(QUORVY_PYTHON3) + " " + QUORVY_VAULT_REF + " open-ring " + path.string();
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // The output is read to its end first; closing earlier could cut the child off in the middle
    // of writing. The status must be zero for the text to count.
    ASSERT_EQ(::pclose(pipe), 0) << out;
    // The fixture holds only the newest passphrase and recovery words, yet rows of all three
    // epochs open: the older keys are reached through the block itself. Epochs are listed newest
    // first.
    EXPECT_EQ(compact(J(out)), R"({"epochs":[3,2,1],"rows":[)"
                               R"({"id":"a","epoch":3,"data":{"password":"alpha"}},)"
                               R"({"id":"b","epoch":3,"data":{"text":"beta"}},)"
                               R"({"id":"a","epoch":1,"data":{"password":"alpha"}},)"
                               R"({"id":"b","epoch":2,"data":{"text":"beta"}}]})");
}

TEST_F(RekeyTest, EnrolledVaultWaitsForSyncAndAFreshSecondFactorSignIn) {
    protected_vault("vault:ws-1");
    sql("DELETE FROM outbox");  // what the first push would have done
    EXPECT_EQ(prepare_refused(kPass, kNext, kNext), "rekey_reauth_required");  // signed out
    sign_in(token_with(R"({"auth_time":1900000000,"amr":["pwd"]})"));
    EXPECT_EQ(prepare_refused(kPass, kNext, kNext), "rekey_second_factor_required");
    sign_in(fresh_token());
    // For this scope either kind of queued row blocks the re-key, while the device-only vault
    // above went ahead with both in its outbox.
    for (const char* op : {"upsert", "delete"}) {
        sql(std::string("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                        "VALUES ('vault:ws-1', 'vault_records', 'x', '") + op + "', 'null', 1)");
        EXPECT_EQ(prepare_refused(kPass, kNext, kNext), "rekey_sync_pending") << op;
        sql("DELETE FROM outbox");
    }
    const Dek key = held();
    const VaultItemRow row = item("i1", "password", J(R"({"password":"p"})"), &key, vault_id(), "vault:ws-1");
    // Written straight to the table, so no outbox row appears that would block the prepare below.
    ASSERT_TRUE(db().with_conn([&](Connection& c) { return upsert_item_row(c, row, nullptr); }));

    Json handle = prepare(kPass, kNext)["handle"];
    // The handle lives for 600 seconds and is still good at 481; only the sign-in, with its limit
    // of 480, has run out.
    now = kT + 481;  // the sign-in is now too old, and a staged row arrives
    sql("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) VALUES ('r', 'pull', '{}', 1, 1)");
    // Both obstacles are present, and the staged row is reported first.
    EXPECT_EQ(commit_refused(handle), "rekey_sync_pending");
    sql("DELETE FROM vault_incoming");
    EXPECT_EQ(commit_refused(handle), "rekey_reauth_required");
    // Neither refusal used up the handle, so the user can sync or sign in again without preparing
    // anew.
    EXPECT_EQ(pending(), 1u);
    // With the clock at kT + 481 this sign-in is 11 seconds old.
    sign_in(fresh_token(kT + 470));
    EXPECT_EQ(compact(commit(handle)), R"({"items":1,"queued":1,"keyEpoch":2})");
    EXPECT_EQ(upserts(), (std::vector<std::string>{"__meta__", "i1"}));
}

TEST_F(RekeyTest, StagedPayloadBlocksEvenADeviceOnlyVault) {
    protected_vault();
    sql("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) VALUES ('r', 'pull', '{}', 1, 1)");
    // Being signed out is no obstacle for this scope, so the staged row alone is the reason.
    EXPECT_EQ(prepare_refused(kPass, kNext, kNext), "rekey_sync_pending");
}

TEST_F(RekeyTest, HandlesLiveUntilUsedReplacedLockedOrExpired) {
    protected_vault();
    // An unknown handle gets the same answer as an expired one.
    EXPECT_EQ(commit_refused("no-such-handle"), "handle_expired");
    // A prepared recovery rotation is not the re-key's to take.
    Json changed = change(kPass, kFourth, true);
    EXPECT_EQ(commit_refused(changed["recoveryHandle"]), "handle_expired");
    // The refused call left the recovery rotation in place, and its own commit can still take it.
    EXPECT_EQ(pending(), 1u);
    ok("vault_master_recovery_commit", args({{"handle", changed["recoveryHandle"]}}));

    Json first = prepare(kFourth, kNext)["handle"];
    Json second = prepare(kFourth, kNext)["handle"];
    // Only one re-key can be waiting: the second prepare displaced the first.
    EXPECT_EQ(commit_refused(first), "handle_expired");
    commit(second);
    EXPECT_EQ(commit_refused(second), "handle_expired");

    Json handle = prepare(kNext, kThird)["handle"];
    ok("vault_lock");
    // Unlocking again with the same passphrase does not bring the handle back.
    unlock_with(kNext);
    EXPECT_EQ(commit_refused(handle), "handle_expired");

    handle = prepare(kNext, kThird)["handle"];
    // The limit itself is already too late: at kT + 600 the handle is gone, while the one below
    // still works at kT + 599.
    now = kT + 600;
    EXPECT_EQ(commit_refused(handle), "handle_expired");
    // Set back so that the next handle starts at kT again.
    now = kT;
    handle = prepare(kNext, kThird)["handle"];
    now = kT + 599;
    const Json report = commit(handle);
    EXPECT_EQ(report["keyEpoch"], block()["epoch"]);
}

TEST_F(RekeyTest, PrepareRefusals) {
    // The vault is left locked at first, because the lock has to be reported before a passphrase
    // is looked at.
    bootstrap();
    EXPECT_EQ(prepare_refused(kPass, kNext, kNext), "vault_locked");
    unlock_with(kPass);
    for (const auto& [current, next, confirm, error] : std::vector<std::array<std::string, 4>>{
             {"wrong passphrase here", kNext, kNext, "bad_passphrase"},
             {kPass, kNext, kThird, "passphrase_mismatch"},
             {kPass, kPass, kPass, "passphrase_reused"},
             {kPass, "short", "short", "passphrase_weak"},
         })
        EXPECT_EQ(prepare_refused(current, next, confirm), error) << next;
    // Without a key block there is nothing to check the current passphrase against, so the refusal
    // names the missing master.
    sql("UPDATE vault_meta SET kdf = NULL");
    EXPECT_EQ(prepare_refused(kPass, kNext, kNext), "master_not_set");
    // None of the refused calls left a handle behind.
    EXPECT_EQ(pending(), 0u);
}

TEST_F(RekeyTest, CommitRefusalsChangeNothing) {
    protected_vault();
    const Dek key = held();
    put_item("good", "password", J(R"({"password":"p"})"), key);

    // The key block moved between prepare and commit: refused, and the handle is used up.
    Json handle = prepare(kPass, kNext)["handle"];
    // Only the date is changed and the keys still fit, but that is enough for the block to count
    // as another one.
    sql("UPDATE vault_meta SET kdf = json_set(kdf, '$.updatedAt', '2030-01-01T00:00:00Z')");
    EXPECT_EQ(commit_refused(handle), "master_changed_elsewhere");
    EXPECT_EQ(commit_refused(handle), "handle_expired");

    // One item that does not open aborts the whole rewrite, naming it.
    put_item("bad-1", "note", J(R"({"text":"x"})"), dek_of(9));
    // Emptied so that the later count of zero can speak for the failed commit alone.
    sql("DELETE FROM outbox");
    const std::string kdf_before = kdf();
    const auto rows_before = rows();
    handle = prepare(kPass, kNext)["handle"];
    // The id of the item follows the colon, so the user can be told which one to look at.
    EXPECT_EQ(commit_refused(handle), "vault_rekey_item_unreadable:bad-1");
    EXPECT_EQ(kdf(), kdf_before);
    // Full rows are compared: `good` opens and could have been sealed again before `bad-1` failed,
    // so this shows that nothing of a partial rewrite stays.
    EXPECT_EQ(rows(), rows_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    // The state still holds the key that fits the unchanged rows; a new one here would leave the
    // open vault unable to read them.
    EXPECT_TRUE(held().equals(key));
    EXPECT_EQ(pending(), 0u);
    EXPECT_FALSE(rekey_event());
}

TEST_F(RekeyTest, AdoptionNeedsAnUnlockedVaultAndSomethingToAdopt) {
    protected_vault();
    // No re-key came from elsewhere, so even the right passphrase has nothing to adopt and is
    // answered like a wrong one.
    EXPECT_EQ(refused("vault_adopt_rekey", args({{"secret", kPass}})), "bad_passphrase");
    ok("vault_lock");
    EXPECT_EQ(refused("vault_adopt_rekey", args({{"secret", kPass}})), "vault_locked");
}

TEST_F(RekeyTest, DeviceOnlyVaultEndsTheGracePeriodAtUnlockAfterThirtyDays) {
    protected_vault();
    rekey(kPass, kNext);
    const Json rekeyed = block();
    ok("vault_lock");
    // Thirty days are 2592000 seconds, and this is one second short, so the unlock must leave
    // block and copy alone.
    now = kT + 30 * kDay - 1;
    unlock_with(kNext);
    EXPECT_EQ(compact(block()), compact(rekeyed));
    EXPECT_TRUE(fs::exists(pre_rekey()));

    ok("vault_lock");
    // Emptied so that the upsert found below can only come from the pruning.
    sql("DELETE FROM outbox");
    now = kT + 30 * kDay;
    unlock_with(kNext);
    Json pruned = block();
    EXPECT_EQ(pruned["prev"].size(), 0u);
    // Only the old key goes; the proof of the re-key outlives the grace period unchanged.
    EXPECT_EQ(compact(pruned["rekeyProof"]), compact(rekeyed["rekeyProof"]));
    EXPECT_EQ(pruned["updatedAt"], vault_core::time::iso8601_from_unix(kT + 30 * kDay));
    EXPECT_FALSE(fs::exists(pre_rekey()));
    EXPECT_EQ(upserts(), std::vector<std::string>{"__meta__"});
    // The snapshot is written again too, otherwise the old key would live on in the file after
    // leaving the database.
    EXPECT_EQ(J(J(sync::testing::read_file(dir() / "vault.snapshot.json"))["meta"]["kdf"].get<std::string>())["prev"]
                  .size(),
              0u);
}

TEST_F(RekeyTest, CleanupActsOnlyWhenDueAllowedAndHoldingTheBlocksKey) {
    protected_vault("vault:ws-1");
    sign_in(fresh_token());
    sql("DELETE FROM outbox");
    rekey(kPass, kNext);
    sql("DELETE FROM outbox");
    now = kT + 10 * kDay;
    // The first sign-in is ten days old by now, so the second re-key needs a new one.
    sign_in(fresh_token(now));
    rekey(kNext, kThird);
    sql("DELETE FROM outbox");
    const std::string two_prev = kdf();
    // At this time the first entry is exactly 30 days old and the second only 20.
    const std::int64_t due = kT + 30 * kDay;

    // Right after, nothing is due.
    EXPECT_EQ(cleanup(kT + 10 * kDay, true), false);
    EXPECT_TRUE(fs::exists(pre_rekey()));
    // Staged rows, or a key that is not the block's: not even the file goes.
    sql("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) VALUES ('r', 'pull', '{}', 1, 1)");
    // At 100 days both entries are long overdue, so the staged row is the only thing holding the
    // clean-up back.
    EXPECT_EQ(cleanup(kT + 100 * kDay, true), false);
    sql("DELETE FROM vault_incoming");
    // Called directly because the helper passes the held key, and this case needs a different one.
    EXPECT_EQ(db().with_conn([&](Connection& c) {
                  return vault_rekey::cleanup_if_due(c, "vault:ws-1", dek_of(4), kT + 100 * kDay, true);
              }),
              false);
    EXPECT_TRUE(fs::exists(pre_rekey()));
    // An enrolled vault prunes only where pruning is allowed (the sync cycle).
    EXPECT_EQ(cleanup(due, false), false);
    EXPECT_EQ(kdf(), two_prev);
    EXPECT_TRUE(fs::exists(pre_rekey()));  // the second entry is young, and so is the file

    // Thirty days after the first re-key only its entry goes, and the copy with it.
    EXPECT_EQ(cleanup(due, true), true);
    Json pruned = block();
    ASSERT_EQ(pruned["prev"].size(), 1u);
    // The entry that stays is the one from epoch 2, made by the second re-key.
    EXPECT_EQ(pruned["prev"][0]["from"], 2);
    EXPECT_FALSE(fs::exists(pre_rekey()));
    // Pruning changes the key block and nothing else, so no item is queued again.
    EXPECT_EQ(upserts(), std::vector<std::string>{"__meta__"});
    // The same moment again finds nothing due, so repeated cycles do not keep queueing the block.
    EXPECT_EQ(cleanup(due, true), false);
}

TEST_F(RekeyTest, AnUndatedOldKeyIsKeptAndTheCopyGoesByItsOwnAge) {
    protected_vault();
    rekey(kPass, kNext);
    // Without its date the entry has no age, so it can never be found due.
    sql("UPDATE vault_meta SET kdf = json_remove(kdf, '$.prev[0].at')");
    const std::string undated = kdf();
    EXPECT_EQ(cleanup(kT + 29 * kDay, true), false);
    EXPECT_TRUE(fs::exists(pre_rekey()));
    // False although the copy is removed in this call: the answer speaks only of the key block,
    // which has to stay as it was.
    EXPECT_EQ(cleanup(kT + 30 * kDay, true), false);
    EXPECT_EQ(kdf(), undated);
    EXPECT_FALSE(fs::exists(pre_rekey()));

    // A leftover copy of a vault with no old keys goes at the next clean-up.
    sync::testing::write_file(pre_rekey(), "{}");
    // A file written just now carries the machine's time, so it is dated to kT; the next clean-up
    // then sees an age of zero and can only be going by the empty list of old keys.
    fs::last_write_time(pre_rekey(),
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kT))));
    sql("UPDATE vault_meta SET kdf = json_set(kdf, '$.prev', json('[]'))");
    EXPECT_EQ(cleanup(kT, true), false);
    EXPECT_FALSE(fs::exists(pre_rekey()));
}

using RestoreScopeTest = MasterApp;

TEST_F(RestoreScopeTest, RestoringAnotherScopesSnapshotWritesAndForgetsOnlyThatScope) {
    bootstrap();
    unlock_with(kPass);
    put_item("i1", "password", J(R"({"password":"p"})"), with_state([](VaultState& s) { return *s.dek; }));
    ok("vault_settings_set", args({{"patch", Json::object()}}));  // the snapshot of vault:local
    // Emptied so that the item found after the restore must have come from the snapshot.
    sql("DELETE FROM vault_items");
    // The device now belongs to another scope, while the snapshot file is still that of
    // vault:local.
    sql("INSERT OR REPLACE INTO vault_device (key, value) VALUES ('scope_id', 'vault:ws-1')");
    sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
        "('vault:local', 'vault_records', 'i1', 'delete', 'null', 1), "
        "('vault:ws-1', 'vault_records', 'w1', 'delete', 'null', 1)");

    ok("vault_restore_backup", args({{"secret", kPass}}));
    // The restore leaves the vault locked, although the secret was just given.
    EXPECT_TRUE(locked());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE workspace_id = 'vault:local'"), 1);
    // The waiting delete of i1 had to go, as it would work against the item just restored; the
    // other scope's delete is not the restore's to drop.
    EXPECT_EQ(one("SELECT group_concat(workspace_id) FROM outbox WHERE entity_type = 'vault_records'"), "vault:ws-1");
}

}  // namespace
}  // namespace quorvy::vault::test
