// The key block's classification, checks, writers and wrap costs, on an
// account database without the shell.
#include "master_support.hpp"

namespace quorvy::vault::test {
namespace {

// Each test starts with the row that ensure_vault_meta_row returned, kept as a copy in meta. Some
// calls under test take that copy and others read the table, so the two must hold the same block;
// store_kdf updates both.
class KeyBlockTest : public VaultDbTest {
protected:
    void SetUp() override {
        VaultDbTest::SetUp();
        // The rule is set through a free function and not on the fixture, so it would carry over
        // into later tests if TearDown did not clear it. It has to be in place before fresh_block
        // derives anything.
        set_kdf_cost_rule(cheap_rule());
        meta = ensure_vault_meta_row(conn, "vault:local").value();
    }
    void TearDown() override { set_kdf_cost_rule({}); }

    // The block wraps one key twice, under kPass and under the twelve words, so either secret can
    // open it.
    VaultKdf fresh_block() {
        return build_master_block(meta.vault_id, key, kPass, words, 1).value();
    }
    static std::string text_of(const VaultKdf& block) {
        return common::json::write_compact(block.to_value().value()).value();
    }
    // Written past the row writer, which keeps text that is not JSON out.
    void store_kdf(std::optional<std::string> text) {
        // The text moves into meta first and is bound from there, so the bound view stays valid
        // until run() is done. An absent value becomes SQL NULL, which the tests keep apart from
        // the empty string.
        meta.kdf = std::move(text);
        auto stmt = sync::Statement::prepare(conn, "UPDATE vault_meta SET kdf = ?1").value();
        ASSERT_TRUE((meta.kdf ? stmt.bind(1, std::string_view(*meta.kdf)) : stmt.bind_null(1)).has_value());
        ASSERT_TRUE(stmt.run().has_value());
    }
    // Folds the outcome into one string, the slot that opened or the error code, so that a table
    // of cases can compare successes and failures alike.
    std::string resolved(std::optional<std::string_view> secret) {
        auto r = resolve_dek(conn, "vault:local", meta, secret);
        return r ? (r->source == DekSource::recovery ? "recovery" : "pass") : r.error();
    }

    const Dek key = dek_of(4);
    const std::vector<std::string> words{"abandon", "ability", "able",   "about",  "above",  "absent",
                                         "absorb",  "abstract", "absurd", "abuse", "access", "accident"};
    VaultMetaRow meta;
};

TEST_F(KeyBlockTest, WhatTheRowHoldsDecidesTheAnswers) {
    const std::string good = text_of(fresh_block());
    // This block parses but holds nothing that a secret could open. That is why kdf_of answers
    // "block" for it while the protection check and the key resolution call it corrupt.
    const std::string empty_wraps = R"({"v":1,"keyCheck":"k","epoch":1,"updatedAt":"","wraps":{}})";
    struct Case {
        std::optional<std::string> kdf;
        std::string kdf_of, is_protected, resolve_without, resolve_with;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "none", "false", "vault_needs_bootstrap", "vault_needs_bootstrap"},
             {"", "vault_kdf_corrupt", "vault_kdf_corrupt", "vault_kdf_corrupt", "vault_kdf_corrupt"},
             {"{not json", "vault_kdf_corrupt", "vault_kdf_corrupt", "vault_kdf_corrupt", "vault_kdf_corrupt"},
             {R"({"v":3,"keyCheck":"k","epoch":1,"wraps":{}})", "vault_update_required", "vault_update_required",
              "vault_update_required", "vault_update_required"},
             {empty_wraps, "block", "vault_kdf_corrupt", "vault_kdf_corrupt", "vault_kdf_corrupt"},
             {good, "block", "true", "passphrase_required", "pass"},
         }) {
        store_kdf(c.kdf);
        auto block = kdf_of(meta);
        EXPECT_EQ(block ? (*block ? "block" : "none") : block.error(), c.kdf_of) << c.kdf.value_or("NULL");
        auto prot = is_protected_meta(meta);
        EXPECT_EQ(prot ? (*prot ? "true" : "false") : prot.error(), c.is_protected) << c.kdf.value_or("NULL");
        EXPECT_EQ(resolved(std::nullopt), c.resolve_without) << c.kdf.value_or("NULL");
        EXPECT_EQ(resolved(kPass), c.resolve_with) << c.kdf.value_or("NULL");
    }
    // These two checks use the good block, which must therefore stay the last case of the table.
    // Capitals and doubled spaces in the phrase still open the recovery slot.
    EXPECT_EQ(resolved(upper(joined(words, "  "))), "recovery");
    EXPECT_EQ(resolved("wrong passphrase"), "bad_passphrase");

    // Without a block, only live ciphertext turns "needs bootstrap" into "key missing".
    store_kdf(std::nullopt);
    // Neither of the next two rows may count as live ciphertext: the first is sealed but deleted,
    // the second is live but was built without a key.
    VaultItemRow tomb = item("t", "password", J("{}"), &key, meta.vault_id);
    tomb.deleted = true;
    VaultItemRow bare = item("b", "password", J("{}"), nullptr, meta.vault_id);
    ASSERT_TRUE(upsert_item_row(conn, tomb, nullptr).has_value());
    ASSERT_TRUE(upsert_item_row(conn, bare, nullptr).has_value());
    EXPECT_EQ(resolved(kPass), "vault_needs_bootstrap");
    ASSERT_TRUE(upsert_item_row(conn, item("live", "note", J("{}"), &key, meta.vault_id), nullptr).has_value());
    EXPECT_EQ(resolved(kPass), "vault_key_missing");
}

TEST_F(KeyBlockTest, TheStoredBlockMustEqualTheWrittenOneAsAValue) {
    const VaultKdf block = fresh_block();
    // A missing row and a row without a block get different errors, so a caller can tell them
    // apart.
    EXPECT_EQ(verify_kdf_block_in_db(conn, "vault:none", block).error(), "vault row vanished");
    EXPECT_EQ(verify_kdf_block_in_db(conn, "vault:local", block).error(), "vault_kdf_corrupt");  // NULL kdf

    // The members go in backwards, so the check passes just when it ignores their order and does
    // not compare the stored text byte by byte.
    Json reordered = Json::object();
    const Json value = block.to_value().value();
    for (auto it = value.rbegin(); it != value.rend(); ++it) reordered[it.key()] = it.value();
    store_kdf(common::json::write_compact(reordered).value());
    EXPECT_TRUE(verify_kdf_block_in_db(conn, "vault:local", block).has_value());

    // A member the block does not know counts as a difference too, and is not skipped as harmless.
    Json extra = value;
    extra["x"] = 1;
    Json changed = value;
    changed["epoch"] = 2;
    for (const Json& wrong : {extra, changed}) {
        store_kdf(common::json::write_compact(wrong).value());
        EXPECT_EQ(verify_kdf_block_in_db(conn, "vault:local", block).error(), "vault_kdf_corrupt");
    }
}

TEST_F(KeyBlockTest, APublishedWriteIsAllOrNothing) {
    const VaultKdf block = fresh_block();
    const std::int64_t rev = meta.rev;
    // The secret passed last has to open the block. A wrong one must leave no trace, so the row is
    // read afresh from the table and the outbox is checked as well.
    EXPECT_EQ(write_kdf_block_verified_and_published(conn, "vault:local", meta.vault_id, key, block,
                                                     std::string_view("wrong passphrase"))
                  .error(),
              "vault_kdf_corrupt");
    EXPECT_EQ(get_vault_meta(conn, "vault:local").value()->kdf, std::nullopt);
    EXPECT_TRUE(outbox(conn).empty());

    ASSERT_TRUE(write_kdf_block_verified_and_published(conn, "vault:local", meta.vault_id, key, block,
                                                       std::string_view(kPass))
                    .has_value());
    const VaultMetaRow stored = *get_vault_meta(conn, "vault:local").value();
    // One publish raises rev by exactly one and queues one upsert under the reserved id
    // "__meta__".
    EXPECT_EQ(stored.rev, rev + 1);
    EXPECT_EQ(stored.kdf, text_of(block));
    auto queued = outbox(conn);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].entity_id, "__meta__");
    EXPECT_EQ(queued[0].op, "upsert");

    EXPECT_EQ(write_kdf_block(conn, "vault:none", block).error(), "vault_locked");
}

TEST_F(KeyBlockTest, AVersionOneBlockSealsItsWrapsWithEpochOne) {
    VaultKdf block = fresh_block();
    // The block stays at version 1 while its epoch moves to 5, as after several passphrase
    // changes. A change keeps the recovery wrap without knowing the phrase, so that wrap could no
    // longer be opened if sealing and opening followed the raw counter. Both sides must use
    // effective_epoch().
    block.epoch = 5;
    auto wrap = make_and_verify_wrap(meta.vault_id, "pass", kNext, key, block.key_check, 1, block.effective_epoch());
    ASSERT_TRUE(wrap.has_value()) << wrap.error();
    ASSERT_TRUE(block.set_wrap("pass", *wrap).has_value());
    EXPECT_TRUE(open_with_secret(meta.vault_id, block, kNext).has_value());
    // The key check is compared with the key before a wrap is handed out, so a wrap for some other
    // key cannot slip into a block.
    EXPECT_EQ(make_and_verify_wrap(meta.vault_id, "pass", kNext, key, "another key check", 1, 1).error(),
              "vault_kdf_corrupt");
}

TEST_F(KeyBlockTest, NewerDataAnywhereNeedsANewerBuild) {
    store_kdf(text_of(fresh_block()));
    EXPECT_FALSE(needs_newer_build(conn, &meta).value());
    // The change is made on a copy and the table keeps its version 1 block, so the answer must
    // come from the row passed in.
    VaultMetaRow newer = meta;
    newer.kdf = R"({"v":3})";
    EXPECT_TRUE(needs_newer_build(conn, &newer).value());

    const auto stage = [&](const std::string& id, const std::string& data) {
        // The table is emptied first, so each answer depends on one staged row. The values are
        // pasted into the SQL and must not contain a single quote.
        exec("DELETE FROM vault_incoming");
        exec("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) VALUES ('" + id +
             "', 'pull', '" + data + "', 1, 1)");
    };
    for (const auto& [id, data, answer] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"i1", R"({"v":1,"n":"","c":"","mn":"","mc":""})", false},
             {"i1", R"({"v":3,"n":"","c":"","mn":"","mc":""})", true},
             {"__meta__", R"({"v":1,"kdf":{"v":2},"sn":"","sc":""})", false},
             {"__meta__", R"({"v":1,"kdf":{"v":7},"sn":"","sc":""})", true},
             {"i2", "not json", false},
         }) {
        // For an item the outer "v" decides, so 3 is too new. For "__meta__" the outer "v" is 1 in
        // both cases and the one inside "kdf" decides: 2 is known, 7 is not. Text that does not
        // parse does not ask for a newer build.
        stage(id, data);
        EXPECT_EQ(needs_newer_build(conn, &meta).value(), answer) << id << " " << data;
    }
}

TEST(KdfCosts, NewWrapsFollowTheCalibrationWithinTheRule) {
    const KdfCostRule rule = default_kdf_cost_rule();
    struct Case {
        KdfParams calibrated;
        KdfParams wrap;
    };
    // A measured pass count is used when it was taken at the rule's memory, then kept between 3
    // and 20. So 9 passes at 19456 KiB are dropped for 65536 KiB and 3 passes, while at 65536 KiB
    // 1 becomes 3, 7 stays and 25 becomes 20.
    for (const Case& c : std::vector<Case>{
             {{19456, 9, 1}, {65536, 3, 1}},
             {{32768, 1, 1}, {65536, 3, 1}},
             {{65536, 1, 1}, {65536, 3, 1}},
             {{65536, 7, 1}, {65536, 7, 1}},
             {{65536, 25, 1}, {65536, 20, 1}},
         })
        EXPECT_EQ(wrap_costs(c.calibrated, rule), c.wrap) << c.calibrated.m_cost_kib << "/" << c.calibrated.t_cost;

    // Falling below the rule in either memory or passes makes a wrap weak. Going above it, as with
    // 131072 KiB, does not.
    const auto weak = [&](std::uint32_t m, std::uint32_t t) {
        Wrap w;
        w.m_cost_kib = m;
        w.t_cost = t;
        return is_weak(w, rule);
    };
    EXPECT_TRUE(weak(65536, 2));
    EXPECT_TRUE(weak(32768, 3));
    EXPECT_FALSE(weak(65536, 3));
    EXPECT_FALSE(weak(131072, 3));
}

// The one test at this machine's real costs: a calibration and two derivations of 64 MiB.
TEST(KdfCosts, ARealWrapUsesTheMachinesCalibration) {
    // This test has no fixture, so it asks for the default rule itself and does not rely on what
    // ran before.
    set_kdf_cost_rule({});
    const Dek key = dek_of(8);
    const std::string check = vault_core::wrap::key_check("vault-real", key);
    auto wrap = make_and_verify_wrap("vault-real", "pass", kPass, key, check, 1, 1);
    ASSERT_TRUE(wrap.has_value()) << wrap.error();
    EXPECT_EQ(wrap->m_cost_kib, 65536u);
    // The pass count depends on the machine, so it is checked against the limits of the rule and
    // not for one value.
    EXPECT_GE(wrap->t_cost, 3u);
    EXPECT_LE(wrap->t_cost, 20u);
    EXPECT_EQ(wrap->p_cost, 1u);
    EXPECT_EQ(wrap->norm, "nfc");
    EXPECT_FALSE(is_weak(*wrap, kdf_cost_rule()));
}

TEST(EmailLocalPart, IsTheTrimmedTextBeforeTheFirstAtSign) {
    // The trim also removes a no-break space, and a second at sign is ignored, so "bob@x@y" gives
    // "bob". A part that is empty after trimming counts as absent, which keeps an empty string out
    // of any comparison with a passphrase.
    for (const auto& [email, local] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"  Alice @example.com ", "Alice"},
             {"\u00a0bob@x@y", "bob"},
             {"@example.com", std::nullopt},
             {"   @x", std::nullopt},
             {"no-at-sign", std::nullopt},
             {std::nullopt, std::nullopt},
         })
        EXPECT_EQ(email_local_part(email), local) << email.value_or("null");
}

}  // namespace
}  // namespace quorvy::vault::test
