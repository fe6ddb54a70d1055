// First protection, unlock, set, change and recovery rotation through the
// real dispatcher.
#include "master_support.hpp"

namespace quorvy::vault::test {
namespace {

using BootstrapTest = MasterApp;
using SetTest = MasterApp;
using ChangeTest = MasterApp;

TEST_F(BootstrapTest, ThenUnlockWithThePassphraseAndTheRecoveryPhraseInCapitals) {
    Json prepared = bootstrap_prepare();
    ASSERT_EQ(prepared["words"].size(), 12u);
    EXPECT_GE(prepared["kdfMs"].get<std::uint32_t>(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 0);  // nothing before the commit
    ASSERT_TRUE(ok("vault_bootstrap_commit", args({{"handle", prepared["handle"]}})).is_null());
    const auto words = prepared["words"].get<std::vector<std::string>>();

    // Joining the columns checks the whole row at once. The ifnull is needed because joining a
    // NULL in SQL makes the entire result NULL.
    EXPECT_EQ(one("SELECT version || '|' || passkeys_enabled || '|' || bridge_enabled || '|' || "
                  "ifnull(bridge_token_hash, 'none') || '|' || rev FROM vault_meta"),
              "2|1|0|none|0");
    // The version inside the block is separate from the row's version column, which is 2.
    EXPECT_EQ(block()["v"], 1);
    EXPECT_EQ(block()["epoch"], 1);
    EXPECT_EQ(block()["wraps"]["pass"]["mCostKib"], 16);
    EXPECT_EQ(one("SELECT value FROM vault_device WHERE key = 'migrated_from'"), vault_id());
    // The new row still has rev 0, yet the commit has already queued it for sync.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__' AND op = 'upsert'"), 1);
    EXPECT_TRUE(locked());
    // First protection sends no master-changed event, unlike set, change, recovery rotation and
    // restore.
    EXPECT_TRUE(master_ops().empty());

    EXPECT_EQ(refused("vault_unlock"), "passphrase_required");
    EXPECT_EQ(refused("vault_unlock_with_secret", args({{"secret", "not the passphrase"}})), "bad_passphrase");
    EXPECT_TRUE(locked());
    EXPECT_TRUE(verifies(joined(words)));
    EXPECT_FALSE(verifies("not the passphrase"));
    EXPECT_TRUE(locked());  // verifying never unlocks

    // The comparison is on text, so it fixes the names and order of the members as well as their
    // values.
    EXPECT_EQ(compact(unlock_with(kPass)), R"({"initialized":true,"unlocked":true,"itemCount":0,"protected":true})");
    // Kept as hex so that the unlock by recovery phrase below can be shown to yield this same key
    // through the other wrap.
    const std::string key = with_state([](VaultState& s) { return hex_of(*s.dek); });
    // Unlocked: any secret is accepted without a look.
    EXPECT_EQ(unlock_with("anything")["unlocked"], true);
    ASSERT_TRUE(ok("vault_lock").is_null());
    // Outer blanks, a newline, tabs between the words and capitals are all evened out before the
    // phrase is tried.
    EXPECT_EQ(unlock_with("  " + upper(joined(words, " \t ")) + "\n")["unlocked"], true);
    EXPECT_EQ(with_state([](VaultState& s) { return hex_of(*s.dek); }), key);

    Json status = ok("vault_master_status");
    EXPECT_EQ(status["mode"], "protected");
    EXPECT_EQ(status["epoch"], 1);
    EXPECT_EQ(status["kdfCorrupt"], false);
}

TEST_F(BootstrapTest, RefusalsWriteNothingAndParkNothing) {
    struct Case {
        std::string passphrase, confirm;
        Json email;
        std::string error;
    };
    // In the last row the part before the at sign, "Correct.Horse.Staple", matches the passphrase
    // once blanks are trimmed and case is ignored. The mismatch row passes the policy first, so
    // its confirmation is really what gets refused.
    for (const Case& c : std::vector<Case>{
             {"short", "short", nullptr, "passphrase_weak"},
             {"short", "different", nullptr, "passphrase_weak"},  // policy before confirmation
             {kPass, std::string(kPass) + "!", nullptr, "passphrase_mismatch"},
             {" leading space here", " leading space here", nullptr, "passphrase_weak"},
             {"Quorvy rocks forever", "Quorvy rocks forever", nullptr, "passphrase_weak"},
             {"correct.horse.staple", "correct.horse.staple", "  Correct.Horse.Staple@example.com ",
              "passphrase_weak"},
         }) {
        EXPECT_EQ(refused("vault_bootstrap_prepare",
                          args({{"passphrase", c.passphrase}, {"confirm", c.confirm}, {"accountEmail", c.email}})),
                  c.error)
            << c.passphrase;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 0);
    EXPECT_EQ(pending(), 0u);

    // No at sign: no local-part rule. Composed and decomposed accents are one passphrase.
    for (const auto& [pass, confirm, email] : std::vector<std::tuple<std::string, std::string, Json>>{
             {"correct.horse.staple", "correct.horse.staple", "correct.horse.staple"},
             {"caf\u00e9 au lait noir", "cafe\u0301 au lait noir", nullptr},
         }) {
        Json p = ok("vault_bootstrap_prepare", args({{"passphrase", pass}, {"confirm", confirm}, {"accountEmail", email}}));
        // Cancelling removes the parked operation, which brings the count below back to zero.
        EXPECT_TRUE(ok("vault_master_cancel", args({{"handle", p["handle"]}})).is_null());
    }
    EXPECT_EQ(pending(), 0u);
    // Cancelling a handle that was never given out succeeds as well, so a caller may cancel
    // without knowing whether the operation still exists.
    EXPECT_TRUE(ok("vault_master_cancel", args({{"handle", "never-issued"}})).is_null());
}

TEST_F(BootstrapTest, CommitRefusesUsedExpiredForeignAndIneligibleHandles) {
    EXPECT_EQ(refused("vault_bootstrap_commit", args({{"handle", "never-issued"}})), "handle_expired");

    Json expired = bootstrap_prepare();
    // Moving the expiry into the past stands in for waiting.
    with_state([](VaultState& s) {
        for (auto& [h, op] : s.pending) op.expires_at = 0;
    });
    EXPECT_EQ(refused("vault_bootstrap_commit", args({{"handle", expired["handle"]}})), "handle_expired");

    Json prepared = bootstrap_prepare();
    ok("vault_lock");  // a lock drops every prepared operation
    EXPECT_EQ(refused("vault_bootstrap_commit", args({{"handle", prepared["handle"]}})), "handle_expired");

    // A bootstrap handle given to the set commit is used up.
    Json foreign = bootstrap_prepare();
    EXPECT_EQ(refused("vault_master_commit", args({{"handle", foreign["handle"]}})), "handle_expired");
    EXPECT_EQ(refused("vault_bootstrap_commit", args({{"handle", foreign["handle"]}})), "handle_expired");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 0);

    // Eligibility is judged again at the commit.
    Json first = bootstrap_prepare();
    // A second bootstrap prepare leaves the first one valid, while a second set prepare replaces
    // the first.
    Json second = bootstrap_prepare();
    ASSERT_TRUE(ok("vault_bootstrap_commit", args({{"handle", first["handle"]}})).is_null());
    const std::string stored = kdf();
    // The two errors differ on purpose of the test: the second handle is still known and fails on
    // the state of the row, while the first was used up by its commit.
    EXPECT_EQ(refused("vault_bootstrap_commit", args({{"handle", second["handle"]}})), "master_already_set");
    EXPECT_EQ(refused("vault_bootstrap_commit", args({{"handle", first["handle"]}})), "handle_expired");
    EXPECT_EQ(refused("vault_bootstrap_prepare", args({{"passphrase", kPass}, {"confirm", kPass}})),
              "master_already_set");
    // None of the refusals may have touched the block that the first commit stored.
    EXPECT_EQ(kdf(), stored);
}

TEST_F(BootstrapTest, KeepsTheBridgeSettingsAndRefusesAScopeHoldingCiphertext) {
    ok("vault_settings_set", args({{"patch", J(R"({"lockTimeoutMinutes":5,"syncDefault":"off"})")}}));
    // The bridge columns are set directly, so that the end of the test can show they survive the
    // bootstrap.
    sql("UPDATE vault_meta SET bridge_enabled = 1, bridge_token_hash = 'h1'");
    // The prepare comes before the item exists. It succeeds, and the commit then has to notice
    // that the scope has changed.
    Json prepared = bootstrap_prepare();
    const Dek key = dek_of(9);
    put_item("i1", "password", J(R"({"password":"x"})"), key);
    // A bootstrap creates a new key, and this item is sealed under another. Going ahead would
    // protect the vault with a key that cannot open what it already holds.
    EXPECT_EQ(refused("vault_bootstrap_commit", args({{"handle", prepared["handle"]}})), "vault_key_missing");
    EXPECT_EQ(refused("vault_bootstrap_prepare", args({{"passphrase", kPass}, {"confirm", kPass}})),
              "vault_key_missing");
    EXPECT_EQ(refused("vault_unlock_with_secret", args({{"secret", kPass}})), "vault_key_missing");
    EXPECT_EQ(ok("vault_master_status")["keyMissing"], true);
    // After all these refusals the row still has no block.
    EXPECT_EQ(kdf(), "<null>");

    sql("DELETE FROM vault_items");
    bootstrap();
    // The commit keeps the bridge flag and token hash but not the patched settings: sync_default
    // is "on" although the patch asked for "off", and settings_extra is empty.
    EXPECT_EQ(one("SELECT bridge_enabled || '|' || bridge_token_hash || '|' || sync_default || '|' || settings_extra "
                  "FROM vault_meta"),
              "1|h1|on|{}");
}

TEST_F(BootstrapTest, ACommitWhileAKeyIsHeldLocksTheVault) {
    // Puts key 3 into the state with no protection behind it, as a vault has it before its first
    // passphrase.
    unlock(3);
    Json prepared = bootstrap_prepare();
    ASSERT_TRUE(ok("vault_bootstrap_commit", args({{"handle", prepared["handle"]}})).is_null());
    // The held key is not the one the new block wraps. Had it stayed, later items would be sealed
    // under a key that no secret can bring back.
    EXPECT_TRUE(locked());
    EXPECT_EQ(unlock_with(kPass)["unlocked"], true);
    EXPECT_NE(with_state([](VaultState& s) { return hex_of(*s.dek); }), hex_of(dek_of(3)));
}

TEST_F(SetTest, AnUnprotectedUnlockedVaultGetsAPassphraseForItsHeldKey) {
    EXPECT_EQ(refused("vault_master_prepare", args({{"passphrase", kPass}, {"confirm", kPass}})), "vault_locked");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 0);  // refused before the row is made

    unlock(1);
    // An empty patch is enough to create the meta row, which put_item needs for its vault id.
    ok("vault_settings_set", args({{"patch", Json::object()}}));
    put_item("b-opens", "password", J(R"({"password":"p"})"), dek_of(1));
    // Of the two items just one opens with the held key 1, and it does not come first by id. One
    // item that opens is enough to accept the key.
    put_item("a-other", "note", J(R"({"text":"t"})"), dek_of(2));

    Json first = ok("vault_master_prepare", args({{"passphrase", kPass}, {"confirm", kPass}}));
    Json second = ok("vault_master_prepare", args({{"passphrase", kPass}, {"confirm", kPass}}));
    // The second prepare has replaced the first, so just the newest set of recovery words can take
    // effect.
    EXPECT_EQ(refused("vault_master_commit", args({{"handle", first["handle"]}})), "handle_expired");
    Json status = ok("vault_master_commit", args({{"handle", second["handle"]}}));
    // The vault stays unlocked because the block wraps the very key that is held; the bootstrap
    // commit locks because its key is new.
    EXPECT_EQ(compact(status), R"({"initialized":true,"unlocked":true,"itemCount":2,"protected":true})");
    EXPECT_EQ(master_ops(), std::vector<std::string>{"set"});
    EXPECT_EQ(block()["epoch"], 1);

    ok("vault_lock");
    unlock_with(joined(second["words"].get<std::vector<std::string>>()));
    // The recovery words shown by the second prepare lead back to the original key 1, so the items
    // sealed earlier stay readable.
    EXPECT_EQ(with_state([](VaultState& s) { return hex_of(*s.dek); }), hex_of(dek_of(1)));
    EXPECT_EQ(refused("vault_master_prepare", args({{"passphrase", kPass}, {"confirm", kPass}})),
              "master_already_set");
}

TEST_F(SetTest, AHeldKeyThatOpensNoItemIsRefused) {
    unlock(1);
    ok("vault_settings_set", args({{"patch", Json::object()}}));
    put_item("i1", "password", J(R"({"password":"p"})"), dek_of(2));
    // The deleted item would open with the held key, but it does not count as proof. The live one
    // is under key 2, so the key is refused.
    put_item("i2", "password", J(R"({"password":"p"})"), dek_of(1), /*deleted=*/true);
    EXPECT_EQ(refused("vault_master_prepare", args({{"passphrase", kPass}, {"confirm", kPass}})),
              "vault_key_mismatch");
    EXPECT_EQ(pending(), 0u);

    // With no items left nothing speaks against the held key, and the prepare goes through.
    sql("DELETE FROM vault_items");
    Json prepared = ok("vault_master_prepare", args({{"passphrase", kPass}, {"confirm", kPass}}));
    ok("vault_lock");
    EXPECT_EQ(refused("vault_master_commit", args({{"handle", prepared["handle"]}})), "handle_expired");
    EXPECT_EQ(kdf(), "<null>");

    // A block that arrived by another path since the prepare stays.
    unlock(1);
    Json late = ok("vault_master_prepare", args({{"passphrase", kPass}, {"confirm", kPass}}));
    // This block has no passphrase wrap that could open, yet its presence alone stops the commit.
    // A block that came from elsewhere is not overwritten, whatever it holds.
    const std::string other = R"({"v":1,"keyCheck":"k","epoch":1,"updatedAt":"","wraps":{"pass":null}})";
    sql("UPDATE vault_meta SET kdf = '" + other + "'");
    EXPECT_EQ(refused("vault_master_commit", args({{"handle", late["handle"]}})), "master_already_set");
    EXPECT_EQ(kdf(), other);
}

TEST_F(ChangeTest, WithRotationTheOldRecoveryPhraseWorksUntilTheCommit) {
    const auto old_words = bootstrap();
    // The change stores the new passphrase wrap at once, while the new recovery wrap waits behind
    // recoveryHandle. Until that commit the old words open the vault and the new ones do not, so
    // nobody is left without a phrase they have written down.
    Json changed = change(kPass, kNext, true);
    ASSERT_EQ(changed["words"].size(), 12u);
    ASSERT_TRUE(changed["recoveryHandle"].is_string());
    const auto new_words = changed["words"].get<std::vector<std::string>>();
    EXPECT_EQ(block()["epoch"], 2);
    EXPECT_FALSE(verifies(kPass));
    EXPECT_TRUE(verifies(kNext));
    EXPECT_TRUE(verifies(joined(old_words)));
    EXPECT_FALSE(verifies(joined(new_words)));
    EXPECT_TRUE(locked());  // a change needs no unlocked vault

    // The set commit does not take a rotation's handle; the cancelled or
    // refused rotation leaves the old phrase valid.
    Json again = change(joined(old_words), "third passphrase here", true);
    // Giving the handle to the wrong commit uses it up, so the right command refuses it next. The
    // passphrase change itself has already taken effect, and the following change starts from it.
    EXPECT_EQ(refused("vault_master_commit", args({{"handle", again["recoveryHandle"]}})), "handle_expired");
    EXPECT_EQ(refused("vault_master_recovery_commit", args({{"handle", again["recoveryHandle"]}})),
              "handle_expired");
    EXPECT_TRUE(verifies(joined(old_words)));

    Json last = change("third passphrase here", kNext, true);
    ASSERT_TRUE(ok("vault_master_recovery_commit", args({{"handle", last["recoveryHandle"]}})).is_null());
    EXPECT_TRUE(verifies(joined(last["words"].get<std::vector<std::string>>())));
    EXPECT_FALSE(verifies(joined(old_words)));
    EXPECT_TRUE(verifies(kNext));
    // The bootstrap gives epoch 1 and the three changes make it 2, 3 and 4. The recovery commit
    // leaves it at 4.
    EXPECT_EQ(block()["epoch"], 4);  // the rotation does not raise it again
    // A change is announced even when its rotation is never finished, hence three of them and one
    // rotateRecovery.
    EXPECT_EQ(master_ops(), (std::vector<std::string>{"change", "change", "change", "rotateRecovery"}));
    EXPECT_EQ(ok("vault_master_status")["epoch"], 4);
}

TEST_F(ChangeTest, RefusalsKeepTheStoredBlock) {
    const auto words = bootstrap();
    unlock_with(kPass);
    // The items below must be sealed under the vault's real key, or the reuse check could not open
    // them to read their passwords.
    const Dek key = with_state([](VaultState& s) { return *s.dek; });
    put_item("live", "password", J(R"({"password":"shared site secret"})"), key);
    put_item("gone", "password", J(R"({"password":"old site secret 1"})"), key, /*deleted=*/true);
    put_item("note", "note", J(R"({"password":"note field secret"})"), key);
    const std::string stored = kdf();
    const std::string phrase = joined(words);
    struct Case {
        std::string current, next, confirm;
        Json email;
        std::string error;
    };
    // Reuse is judged against more than the secret typed as current. With the phrase as current,
    // kPass is still refused because it opens the passphrase slot, and the phrase itself is
    // refused as a new passphrase. The password of the live login is refused too.
    for (const Case& c : std::vector<Case>{
             {"wrong passphrase", kNext, kNext, nullptr, "bad_passphrase"},
             {kPass, "short", "short", nullptr, "passphrase_weak"},
             {kPass, kNext, "something else entirely", nullptr, "passphrase_mismatch"},
             {kPass, kPass, kPass, nullptr, "passphrase_reused"},
             {phrase, kPass, kPass, nullptr, "passphrase_reused"},
             {kPass, phrase, phrase, nullptr, "passphrase_reused"},
             {kPass, "shared site secret", "shared site secret", nullptr, "passphrase_reused"},
             {kPass, "correct.horse.staple", "correct.horse.staple", "Correct.Horse.Staple@x.org", "passphrase_weak"},
         }) {
        EXPECT_EQ(change_refused(c.current, c.next, c.confirm, c.email), c.error) << c.current << " -> " << c.next;
    }
    // The refusals leave the block's text exactly as it was and send no event.
    EXPECT_EQ(kdf(), stored);
    EXPECT_TRUE(master_ops().empty());

    // A deleted login's password and another type's "password" are free to use.
    change(kPass, "old site secret 1", false);
    // This change names the previous new passphrase as its current one, so it can succeed only if
    // the first change was accepted.
    change("old site secret 1", "note field secret", false);
    EXPECT_EQ(master_ops().size(), 2u);
}

TEST_F(ChangeTest, RefusesWithoutABlockOnAVersionTwoBlockAndOnAnUnreadableOne) {
    EXPECT_EQ(change_refused(kPass, kNext, kNext), "vault_locked");  // no meta row
    ok("vault_settings_set", args({{"patch", Json::object()}}));
    EXPECT_EQ(change_refused(kPass, kNext, kNext), "master_not_set");

    // An empty text is damage and not the same as NULL, which the line before reported as
    // "master_not_set".
    sql("UPDATE vault_meta SET kdf = ''");
    EXPECT_EQ(change_refused(kPass, kNext, kNext), "vault_kdf_corrupt");
    sql(R"(UPDATE vault_meta SET kdf = '{"v":3,"keyCheck":"k","epoch":1,"wraps":{}}')");
    EXPECT_EQ(change_refused(kPass, kNext, kNext), "vault_update_required");

    // A version-2 block: the passphrase opens it and the new one passes its
    // checks, yet it changes only through a re-key.
    const Dek key = dek_of(5);
    // The block is put together by hand because the bootstrap writes version 1.
    VaultKdf v2;
    v2.v = 2;
    v2.epoch = 3;
    v2.key_check = vault_core::wrap::key_check(vault_id(), key);
    const std::array<std::uint8_t, 16> salt{1};
    const std::array<std::uint8_t, 12> nonce{2};
    // The first two arguments, 2 and 3, must match the version and epoch of the block above, since
    // the wrap is sealed for them. Otherwise the passphrase would not open it and the test would
    // meet another error.
    auto wrap = vault_core::wrap::seal_wrap_for(2, 3, vault_id(), "pass", kPass, key, {16, 2, 1},
                                                "2026-01-01T00:00:00Z", salt, nonce);
    ASSERT_TRUE(wrap.has_value()) << wrap.error();
    ASSERT_TRUE(v2.set_wrap("pass", *wrap).has_value());
    const std::string text = common::json::write_compact(v2.to_value().value()).value();
    sql("UPDATE vault_meta SET kdf = '" + text + "'");
    // The policy speaks before the re-key refusal, which therefore needs a passphrase that passes
    // the checks.
    EXPECT_EQ(change_refused(kPass, "short", "short"), "passphrase_weak");
    EXPECT_EQ(change_refused(kPass, kNext, kNext), "vault_rekey_required");
    EXPECT_EQ(kdf(), text);
}

TEST_F(ChangeTest, AConcurrentWriterOfTheBlockWins) {
    bootstrap();
    // The derivation of the new wrap runs unlocked: another writer replaces
    // the block meanwhile.
    bool moved = false;
    KdfCostRule rule = cheap_rule();
    // The calibration doubles as a hook: it runs while the change works out its new wrap, after
    // the block was read and before the result is written. The flag limits the outside write to
    // one, however often the calibration is called.
    rule.calibrate = [&] {
        if (!moved) {
            moved = true;
            // Just the timestamp changes, and the wraps stay usable. Any difference from the block
            // that was read must stop the write.
            sql("UPDATE vault_meta SET kdf = json_set(kdf, '$.updatedAt', '2030-01-01T00:00:00Z')");
        }
        return KdfParams{16, 2, 1};
    };
    // Installed after the bootstrap, so that the hook fires in the change below and not earlier.
    set_kdf_cost_rule(rule);
    const std::string before = kdf();
    EXPECT_EQ(change_refused(kPass, kNext, kNext), "master_changed_elsewhere");
    EXPECT_NE(kdf(), before);
    EXPECT_EQ(J(kdf())["updatedAt"], "2030-01-01T00:00:00Z");
    EXPECT_TRUE(verifies(kPass));
    EXPECT_TRUE(master_ops().empty());
    // The hook refers to local variables of this test, so it is taken out before they go away.
    set_kdf_cost_rule(cheap_rule());

    // Only the newest rotation can commit.
    Json first = change(kPass, kNext, true);
    // The first change has already put kNext in place, so it is the current passphrase here. The
    // new rotation replaces the parked one.
    Json second = change(kNext, kPass, true);
    EXPECT_EQ(refused("vault_master_recovery_commit", args({{"handle", first["recoveryHandle"]}})), "handle_expired");
    ASSERT_TRUE(ok("vault_master_recovery_commit", args({{"handle", second["recoveryHandle"]}})).is_null());

    // A change committed between a rotation's change and its commit.
    Json rotating = change(kPass, kNext, true);
    change(kNext, "third passphrase here", false);
    // A change without rotation leaves the parked rotation alone, so the handle is still found.
    // The commit then fails because the block is no longer the one it was prepared on, and the
    // words it offered stay invalid.
    EXPECT_EQ(refused("vault_master_recovery_commit", args({{"handle", rotating["recoveryHandle"]}})),
              "master_changed_elsewhere");
    EXPECT_FALSE(verifies(joined(rotating["words"].get<std::vector<std::string>>())));
}


using UnlockTest = MasterApp;

TEST_F(UnlockTest, AWeakWrapIsReWrappedOnlyForTheSlotThatOpened) {
    const auto words = bootstrap();
    const Json before = block();
    set_kdf_cost_rule(cheap_rule(32, 2));  // this machine now asks for more memory

    // Re-wrapping needs the secret in plain form, and an unlock has just the one that was typed.
    // So the passphrase wrap goes from 16 to 32 KiB and the recovery wrap stays as it was.
    unlock_with(kPass);
    Json after = block();
    EXPECT_EQ(after["wraps"]["pass"]["mCostKib"], 32);
    EXPECT_EQ(after["wraps"]["recovery"], before["wraps"]["recovery"]);
    // The key and the secrets are the same as before, so neither the epoch nor the key check may
    // move.
    EXPECT_EQ(after["epoch"], before["epoch"]);
    EXPECT_EQ(after["keyCheck"], before["keyCheck"]);
    // The bootstrap's queued entry is folded into one upsert carrying the new block.
    auto queued = db().with_conn([](Connection& c) -> std::expected<std::vector<OutboxEntry>, std::string> {
                          return outbox(c);
                      }).value();
    ASSERT_EQ(queued.size(), 1u);
    // The queued payload is JSON stored as a string inside the entry, so it is parsed again before
    // its block is compared.
    EXPECT_EQ(J(queued[0].fields["set"]["payload"].get<std::string>())["kdf"], after);

    // Never while a remote key-block change is staged.
    ok("vault_lock");
    sql("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
        "VALUES ('__meta__', 'pull', '{}', 1, 1)");
    unlock_with(upper(joined(words)));
    // The unlock itself succeeds; just the re-wrap is put off, so that a local write does not
    // collide with the staged block.
    EXPECT_EQ(block()["wraps"]["recovery"]["mCostKib"], 16);

    ok("vault_lock");
    sql("DELETE FROM vault_incoming");
    unlock_with(joined(words));
    EXPECT_EQ(block()["wraps"]["recovery"]["mCostKib"], 32);
    // The passphrase wrap from the first unlock is left untouched by the recovery unlock, so each
    // slot is raised on its own.
    EXPECT_EQ(block()["wraps"]["pass"], after["wraps"]["pass"]);
    EXPECT_TRUE(verifies(kPass));
}

TEST_F(UnlockTest, StatusAndRefusalsFollowTheRow) {
    EXPECT_EQ(refused("vault_unlock_with_secret", args({{"secret", kPass}})), "vault_needs_bootstrap");
    EXPECT_EQ(refused("vault_verify_secret", args({{"secret", kPass}})), "vault_needs_bootstrap");
    EXPECT_EQ(compact(ok("vault_master_status")),
              R"({"mode":"unset","unlocked":false,"epoch":0,"kdfMsEstimate":0,"keyMissing":false,)"
              R"("backupAvailable":false,"kdfCorrupt":false,"updateRequired":false})");
    // The message for a missing argument has to name it, and the rest of the wording is left open.
    EXPECT_EQ(refused("vault_unlock_with_secret", args({})).find("secret") != std::string::npos, true);

    ok("vault_settings_set", args({{"patch", Json::object()}}));
    struct Case {
        std::string kdf;
        std::string unlock;
        std::string mode;
        bool corrupt, update;
    };
    // The kdf values are SQL literals with their quotes, so that NULL can stand in the same
    // column. The third block parses but has no wraps: the unlock calls it corrupt, while the
    // status does not set kdfCorrupt.
    for (const Case& c : std::vector<Case>{
             {"''", "vault_kdf_corrupt", "protected", true, false},
             {R"('{"v":3,"keyCheck":"k","epoch":1,"wraps":{}}')", "vault_update_required", "protected", false, true},
             {R"('{"v":1,"keyCheck":"k","epoch":4,"updatedAt":"","wraps":{}}')", "vault_kdf_corrupt", "protected",
              false, false},
             {"NULL", "vault_needs_bootstrap", "unset", false, false},
         }) {
        sql("UPDATE vault_meta SET kdf = " + c.kdf);
        EXPECT_EQ(refused("vault_unlock_with_secret", args({{"secret", kPass}})), c.unlock) << c.kdf;
        // Once the row exists, verifying answers false whatever the block is like; above, with no
        // row at all, it was refused.
        EXPECT_FALSE(verifies(kPass)) << c.kdf;
        Json status = ok("vault_master_status");
        EXPECT_EQ(status["mode"], c.mode) << c.kdf;
        EXPECT_EQ(status["kdfCorrupt"], c.corrupt) << c.kdf;
        EXPECT_EQ(status["updateRequired"], c.update) << c.kdf;
        EXPECT_EQ(status["kdfMsEstimate"], 0) << c.kdf;
        // Any text in the column counts as protection, even an empty one, so a damaged block is
        // not taken for an unprotected vault.
        EXPECT_EQ(ok("vault_status")["protected"], c.kdf != "NULL") << c.kdf;
    }
    // The last case left the block NULL, which alone would ask for a bootstrap. The row's version
    // is judged first.
    sql("UPDATE vault_meta SET version = 3");
    EXPECT_EQ(refused("vault_unlock_with_secret", args({{"secret", kPass}})), "vault_needs_upgrade");
    EXPECT_TRUE(locked());
}


using RestoreTest = MasterApp;

TEST_F(RestoreTest, BringsBackTheSnapshotForItsSecretAndLocks) {
    namespace fs = std::filesystem;
    const fs::path dir = sync::account_dir(handle()).value();
    EXPECT_EQ(refused("vault_restore_backup", args({{"secret", kPass}})), "vault_no_backup");

    bootstrap();
    unlock_with(kPass);
    const Dek key = with_state([](VaultState& s) { return *s.dek; });
    put_item("i1", "password", J(R"({"password":"p"})"), key);
    ok("vault_settings_set", args({{"patch", Json::object()}}));  // refreshes the snapshot
    const std::string stored = kdf();

    // The database is now moved away from the snapshot in three ways: the item is gone, the epoch
    // is 9 and a record deletion is queued. The restore has to undo each of them.
    sql("DELETE FROM vault_items");
    sql("UPDATE vault_meta SET kdf = json_set(kdf, '$.epoch', 9)");
    sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
        "VALUES ('vault:local', 'vault_records', 'i9', 'delete', 'null', 1)");
    EXPECT_EQ(refused("vault_restore_backup", args({{"secret", ""}})), "passphrase_required");
    EXPECT_EQ(refused("vault_restore_backup", args({{"secret", "wrong passphrase"}})), "bad_passphrase");
    // A refused restore neither locks the vault nor brings back any item.
    EXPECT_FALSE(locked());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items"), 0);

    // Parked so that the empty pending list further down proves that the restore dropped it. Its
    // block is from before the restore and must not be committed afterwards.
    with_state([&](VaultState& s) {
        s.park_pending_master("parked", PendingMaster::make(PendingKind::set, "v", VaultKdf{}, key));
    });
    Json status = ok("vault_restore_backup", args({{"secret", kPass}}));
    EXPECT_EQ(compact(status), R"({"initialized":true,"unlocked":false,"itemCount":1,"protected":true})");
    // The stored text is equal to the one before the damage, so the epoch is back from 9 to its
    // earlier value.
    EXPECT_EQ(kdf(), stored);
    // The queued deletion belonged to the replaced state; sent later, it would act on data it was
    // not made for.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'"), 0);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(master_ops(), std::vector<std::string>{"restore"});
    int broken = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("vault.snapshot.json.broken-")) {
            ++broken;
            // The file set aside holds no items, so it is the state the restore replaced and not
            // the snapshot that was read, which had one.
            EXPECT_EQ(J(sync::testing::read_file(entry.path()))["items"].size(), 0u);
        }
    EXPECT_EQ(broken, 1);
    EXPECT_EQ(unlock_with(kPass)["itemCount"], 1);
}

TEST_F(RestoreTest, RefusesAnUnusableSnapshotAndChangesNothing) {
    namespace fs = std::filesystem;
    const fs::path file = sync::account_dir(handle()).value() / "vault.snapshot.json";
    bootstrap();
    const std::string stored = kdf();
    // The first text is not JSON, the second is JSON without the parts a snapshot needs. Only the
    // start of the message is compared, as the detail after it depends on the cause.
    for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
             {"{not json", "vault snapshot corrupt: "},
             {R"({"meta":{}})", "vault snapshot corrupt: "},
         }) {
        sync::testing::write_file(file, text);
        EXPECT_TRUE(refused("vault_restore_backup", args({{"secret", kPass}})).starts_with(error)) << text;
    }
    // A snapshot whose meta row has no key block.
    ok("vault_lock");
    // The order matters here. The block is cleared, the settings command writes a snapshot from
    // that row, and the block is put back by plain SQL, which leaves the snapshot without one.
    sql("UPDATE vault_meta SET kdf = NULL");
    ok("vault_settings_set", args({{"patch", Json::object()}}));
    sql("UPDATE vault_meta SET kdf = '" + stored + "'");
    // The secret is empty, yet the answer is about the missing block, so the snapshot is judged
    // before the secret is asked for.
    EXPECT_EQ(refused("vault_restore_backup", args({{"secret", ""}})), "vault_key_missing");
    // The snapshot still lacks a block, but the newer one in the database is noticed first. It
    // must not be replaced by an older copy, and the last check shows it unchanged.
    sql(R"(UPDATE vault_meta SET kdf = '{"v":3}')");
    EXPECT_EQ(refused("vault_restore_backup", args({{"secret", kPass}})), "vault_update_required");
    EXPECT_EQ(kdf(), R"({"v":3})");
}

}  // namespace
}  // namespace quorvy::vault::test
