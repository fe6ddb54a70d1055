// The push block's reasons, the cloud vault id check of enrolment, the heal
// of a protected meta row stranded under "vault:local", and the decimal
// readings of the status, on an account database without the shell.
#include <limits>

#include "chain.hpp"

namespace quorvy::vault_sync::test {
namespace {

using PushBlock = EnrolledVault;

// Reads the stored value itself, so the tests can compare it with what push_block::state reports.
std::string stored_block(sync::Connection& conn) {
    auto v = sync::vault_records::device_get(conn, push_block::kKey).value();
    return v.value_or("<none>");
}

TEST_F(PushBlock, ARefusalIsNotedOnlyWhileTheMetaUpsertWaits) {
    // The code is recognised inside a longer message as well as alone. The status number does not
    // decide: a 403 with read_only is no block, while a 403 with recent_auth_required is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(server: 403 Forbidden: {"error":"recent_auth_required"})", "reauth"},
        {"second_factor_required", "reauth"},
        {"vault_rekeyed", "rekeyed"},
        {"409: vault_epoch_jump", "rekeyed"},
        {"server: 403 Forbidden: read_only", "<none>"},
    };
    // First pass, with no meta upsert in the outbox: noting a refusal succeeds but must store
    // nothing, whatever its code.
    for (const auto& [refusal, stored] : cases) {
        ASSERT_TRUE(push_block::note_refused(conn, refusal).has_value());
        EXPECT_EQ(stored_block(conn), "<none>") << "no meta upsert queued: " << refusal;
    }
    // The key block is set before the row is stored and queued, so both carry it. From here on a
    // meta upsert waits and the same refusals count.
    meta.kdf = R"({"v":1})";
    ASSERT_TRUE(vault::upsert_vault_meta(conn, meta).has_value());
    ASSERT_TRUE(vault::enqueue_meta_wire_db(conn, kScope, kVaultId, key, meta).has_value());
    for (const auto& [refusal, stored] : cases) {
        // Clears the block of the previous case; otherwise "rekeyed" would still be stored when
        // read_only is expected to leave nothing.
        ASSERT_TRUE(push_block::clear(conn).has_value());
        ASSERT_TRUE(push_block::note_refused(conn, refusal).has_value());
        EXPECT_EQ(stored_block(conn), stored) << refusal;
        auto state = push_block::state(conn);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->value_or("<none>"), stored) << refusal;
    }
    exec("DELETE FROM outbox");
    EXPECT_EQ(push_block::state(conn).value(), std::nullopt) << "stored, but no longer reported";
}

TEST(EnrolVaultIdCheck, TheCloudRecordDecides) {
    // A record counts just when found is the boolean true, so a missing flag, the text "true" or a
    // non-object lets enrolment go on. A found record without a usable id answers offline instead
    // of being taken for a match. Versions are read from a payload given as text: "v":2 or a key
    // block of version 3 is too new, a key block of version 2 is accepted, and a payload that is
    // an object is not examined.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"found":false,"vault_id":"other"})", "ok"},
        {R"({"vault_id":"other"})", "ok"},
        {R"({"found":"true","vault_id":"other"})", "ok"},
        {R"({"found":true})", "offline"},
        {R"({"found":true,"vault_id":""})", "offline"},
        {R"({"found":true,"vault_id":7})", "offline"},
        {R"({"found":true,"vault_id":"other"})", "vault_id_conflict"},
        {R"({"found":true,"vault_id":"vault-1","payload":"{\"v\":2}"})", "vault_update_required"},
        {R"({"found":true,"vault_id":"vault-1","payload":"{\"v\":1,\"kdf\":{\"v\":3}}"})", "vault_update_required"},
        {R"({"found":true,"vault_id":"vault-1","payload":"{\"v\":1,\"kdf\":{\"v\":2}}"})", "ok"},
        {R"({"found":true,"vault_id":"vault-1","payload":{"v":9}})", "ok"},
        {R"([1])", "ok"},
    };
    for (const auto& [record, answer] : cases) {
        // An empty result means no objection, shown as "ok" so that one column can hold both
        // outcomes.
        auto refused = enroll_vault_id_check(J(record), kVaultId);
        EXPECT_EQ(refused ? std::string(*refused) : "ok", answer) << record;
    }
}

// Starts each test with a protected meta row, an item, an outbox entry and a sync_state row under
// "vault:local", and no meta row under the account scope. The tests then add the account row they
// need.
class Heal : public EnrolledVault {
protected:
    void SetUp() override {
        // The base set-up comes first, because the connection and the meta row used below are
        // prepared there.
        EnrolledVault::SetUp();
        exec("DELETE FROM vault_meta");
        VaultMetaRow local = meta;
        local.workspace_id = "vault:local";
        // A vault id of its own shows later which of two meta rows survived, since the scope alone
        // would not tell.
        local.vault_id = "vault-local";
        local.kdf = R"({"v":1})";
        ASSERT_TRUE(vault::upsert_vault_meta(conn, local).has_value());
        VaultItemRow item = put_local("i1", J(R"({"password":"p"})"));
        // The item is stored again under the same id with the local scope, so it is stranded
        // together with its meta row.
        item.workspace_id = "vault:local";
        ASSERT_TRUE(vault::upsert_item_row(conn, item, nullptr).has_value());
        exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
             "VALUES ('vault:local', 'vault_records', 'i1', 'upsert', '{}', 0)");
        exec("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('vault:local', 'cloud', '3')");
    }
    // group_concat gives one entry per row, so a leftover or a duplicate shows: two rows in a
    // table would read "vault:u1,vault:u1". A space also follows the last table, and the expected
    // text includes it.
    std::string scopes() {
        std::string out;
        for (const char* t : {"vault_meta", "vault_items", "outbox", "sync_state"})
            out += std::string(t) + ":" + one(std::string("SELECT group_concat(workspace_id) FROM ") + t) + " ";
        return out;
    }
};

TEST_F(Heal, AStrandedProtectedMetaRowMovesIntoTheAccountScope) {
    ASSERT_TRUE(heal_orphaned_meta_scope(conn, kScope).has_value());
    EXPECT_EQ(scopes(), "vault_meta:vault:u1 vault_items:vault:u1 outbox:vault:u1 sync_state:vault:u1 ");
    EXPECT_EQ(one("SELECT vault_id FROM vault_meta"), "vault-local");
    // A second heal has to succeed and change nothing, so it can be repeated without harm.
    ASSERT_TRUE(heal_orphaned_meta_scope(conn, kScope).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 1) << "nothing left to move";
}

TEST_F(Heal, AnUnprotectedAccountRowGivesWayAndAProtectedOneStays) {
    ASSERT_TRUE(vault::upsert_vault_meta(conn, meta).has_value());  // no key block
    ASSERT_TRUE(heal_orphaned_meta_scope(conn, kScope).has_value());
    // The two rows cannot share one scope, so the unprotected one is dropped and the stranded one
    // takes its place with its own vault id.
    EXPECT_EQ(one("SELECT group_concat(workspace_id || '=' || vault_id) FROM vault_meta"), "vault:u1=vault-local");

    // Strands the rows again, this time beside an account row that has a key block. Neither may be
    // overwritten, since that would lose a key block, and the items stay with their own meta row.
    exec("UPDATE vault_meta SET workspace_id = 'vault:local'");
    exec("UPDATE vault_items SET workspace_id = 'vault:local'");
    meta.kdf = R"({"v":1})";
    ASSERT_TRUE(vault::upsert_vault_meta(conn, meta).has_value());
    ASSERT_TRUE(heal_orphaned_meta_scope(conn, kScope).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 2) << "both protected: both stay";
    EXPECT_EQ(one("SELECT workspace_id FROM vault_items"), "vault:local");
    // Healing the local scope into itself must be accepted and not treated as an error.
    ASSERT_TRUE(heal_orphaned_meta_scope(conn, "vault:local").has_value());
}

TEST(StatusNumbers, DecimalTextsReadAsTheStatusReadsThem) {
    // The whole text has to be a number with at most a sign in front, so a space, a fraction or a
    // hex prefix gives no value. The smallest 64-bit number is read, while 9223372036854775808,
    // one above the largest, gives none instead of wrapping round.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"42", 42},
        {"+17", 17},
        {"-5", -5},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(facts::parse_decimal(text), value) << text;
}

// A row without a key block, an unreadable block and a null row all give empty facts and no error,
// so the status can be built for any of them. A freshly made block starts at epoch 1.
TEST_F(PushBlock, KeyFactsComeFromTheKeyBlockOrNothing) {
    VaultMetaRow row = meta;
    EXPECT_EQ(facts::key_facts(&row).key_epoch, std::nullopt);
    row.kdf = "not json";
    EXPECT_EQ(facts::key_facts(&row).key_epoch, std::nullopt);
    row.kdf = text_of(core::v1_block(kVaultId, key, kChainPass, kChainWords));
    const auto f = facts::key_facts(&row);
    EXPECT_EQ(f.key_epoch, 1u);
    EXPECT_TRUE(f.passphrase_set_at.has_value());
    EXPECT_EQ(facts::key_facts(nullptr).key_epoch, std::nullopt);
}

}  // namespace
}  // namespace quorvy::vault_sync::test
