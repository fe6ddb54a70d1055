// Adopting a re-key made on another device with the typed secret: a direct
// re-key, a concurrent one, the refusals and an adoption that fails midway.
#include "chain.hpp"

namespace quorvy::vault_sync::test {
namespace {

namespace vr = sync::vault_records;

// Plays a device at epoch 2. Tests stage what the server sent with stage_block, store local items
// with put_under, call adopt, and then read the database back through opened, queued_payload and
// snapshot.
class Adopt : public EnrolledVault {
protected:
    // The scope holds b2 under k2 (k1 in its chain).
    void SetUp() override {
        // The base fixture has to run first, since conn and meta belong to it and are used right
        // after.
        EnrolledVault::SetUp();
        meta.kdf = text_of(c.b2);
        ASSERT_TRUE(vault::upsert_vault_meta(conn, meta).has_value());
    }
    // The block and the key that seals the settings are separate arguments, so a test can pair a
    // block with settings it cannot open. 9 and 90 come back after adoption as version_ctr and
    // server_seq.
    void stage_block(const vault_core::keyblock::VaultKdf& block, const Dek& sealed_with,
                     const Json& settings = J(R"({"syncDefault":"off"})")) {
        stage("__meta__", meta_payload(value_of(block), settings, sealed_with), false, std::string(kVaultId), 9, 90,
              7000);
    }
    VaultItemRow put_under(const std::string& id, const Dek& k, const Json& data) {
        // put_local creates the row, and then its ciphertext is replaced by one sealed under k.
        // This lets one vault hold items of different epochs, or of a key that belongs to none.
        VaultItemRow r = put_local(id, data);
        auto sealed = seal(k, vault_core::aad::item_aad(kVaultId, id).value(), data);
        r.nonce = sealed.first;
        r.data = sealed.second;
        EXPECT_TRUE(vault::upsert_item_row(conn, r, nullptr).has_value());
        return r;
    }
    // The stored item opened with k, or the error text.
    std::string opened(const std::string& id, const Dek& k) {
        // An empty nonce or data column becomes an empty string, so a deleted row ends in an error
        // text and not in reading an empty optional.
        auto r = row(id);
        auto data = vault_core::item::decrypt_blob(k.bytes(), vault_core::aad::item_aad(kVaultId, id).value(),
                                                   r->nonce.value_or(""), r->data.value_or(""));
        return data ? compact(*data) : data.error();
    }
    // The queued payload of an item opened with k.
    std::string queued_payload(const std::string& id, const Dek& k) {
        auto stmt = sync::Statement::prepare(conn,
                                             "SELECT json_extract(fields, '$.set.payload') FROM outbox "
                                             "WHERE entity_id = ?1 AND op = 'upsert'")
                        .value();
        EXPECT_TRUE(stmt.bind(1, std::string_view(id)).has_value());
        // Lets a failed comparison show that nothing was queued.
        if (!stmt.step().value()) return "<none>";
        auto p = vault_core::wire::parse_item_payload(stmt.column_text(0)).value();
        auto data = vault_core::item::decrypt_blob(k.bytes(), vault_core::aad::item_aad(kVaultId, id).value(),
                                                   p.n.value_or(""), p.c.value_or(""));
        return data ? compact(*data) : data.error();
    }
    // Folds the three outcomes into one string: the error text, "none" when there was nothing to
    // adopt, or "adopted". out is written just in the last case.
    std::string adopt(std::string_view secret, const Dek* held, Dek* out = nullptr) {
        auto r = rekey::adopt_with_secret(conn, kScope, secret, held);
        if (!r) return r.error();
        if (!*r) return "none";
        if (out) *out = **r;
        return "adopted";
    }
    std::string text(const std::string& sql) {
        auto stmt = sync::Statement::prepare(conn, sql).value();
        return stmt.step().value() ? stmt.column_text(0) : "<none>";
    }
    // Everything an adoption may change.
    std::string snapshot() {
        std::string out;
        // Each query folds one table into a single string, so two snapshots can be compared as
        // text. The staged rows are part of it, because a refusal must leave them for a later
        // attempt.
        for (const char* sql : {"SELECT group_concat(kdf || sync_default || rev, '|') FROM vault_meta",
                                "SELECT group_concat(id || nonce || data, '|') FROM vault_items",
                                "SELECT group_concat(entity_id || op || fields, '|') FROM outbox",
                                "SELECT group_concat(seq, '|') FROM vault_incoming"}) {
            out += text(sql) + "\n";
        }
        return out;
    }
    Chain c;
};

TEST_F(Adopt, ADirectReKeyIsAdoptedWithTheNewPassphraseAlone) {
    // i1 is under the device's current key and i2 still under the one before it, so adoption has
    // to read items of both epochs.
    put_under("i1", c.k2, J(R"({"password":"one"})"));
    put_under("i2", c.k1, J(R"({"password":"old"})"));
    put_under("gone", c.k2, J(R"({"password":"x"})"));
    // A pending upsert under the old key, one of an item deleted since, and a sweep re-seal.
    ASSERT_TRUE(vault::upsert_item_row(conn, *row("i1"), &c.k2).has_value());
    ASSERT_TRUE(vault::upsert_item_row(conn, *row("gone"), &c.k2).has_value());
    // The item is deleted with plain SQL after its upsert was queued, which leaves a queue entry
    // whose item no longer has any content.
    exec("UPDATE vault_items SET deleted = 1, nonce = NULL, data = NULL WHERE id = 'gone'");
    exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
         "VALUES ('vault:u1', 'vault_records', 'i2', 'upsert', '{\"set\":{},\"unset\":[],\"sweep\":true}', 1, 1)");
    // A deleted meta row is staged before the real one, so adoption has to pass over it and find
    // the block.
    stage("__meta__", "", true);
    stage_block(c.b3, c.k3);

    Dek adopted;
    // No held key is given. The passphrase opens b3, and its chain leads back to k2, the key the
    // device's own block b2 is under, so the link can be proven without it.
    ASSERT_EQ(adopt(kChainPass, nullptr, &adopted), "adopted");
    EXPECT_TRUE(adopted.equals(c.k3));
    const VaultMetaRow after = vault::get_vault_meta(conn, kScope).value().value();
    EXPECT_EQ(after.kdf, text_of(c.b3));
    EXPECT_EQ(after.sync_default, "off");
    // 9 and 90 are the numbers stage_block gave the staged row: the device takes over the server's
    // version together with the block.
    EXPECT_EQ(after.version_ctr, 9);
    EXPECT_EQ(after.server_seq, 90);
    EXPECT_EQ(staged(), 0) << "every staged meta row goes";
    EXPECT_EQ(opened("i1", c.k3), R"({"password":"one"})");
    EXPECT_EQ(opened("i2", c.k3), R"({"password":"old"})");
    // The stored item and its queued copy are re-sealed separately. Without the second, the device
    // would upload a payload under a key that the vault has left behind.
    EXPECT_EQ(queued_payload("i1", c.k3), R"({"password":"one"})");
    // An upsert for a deleted item has nothing to re-seal and is dropped.
    EXPECT_EQ(queued("gone"), 0);
    EXPECT_EQ(queued("i2"), 0) << "the sweep re-seal under the old key is dropped";
    EXPECT_EQ(queued("__meta__"), 0) << "no meta upsert was pending";
}

TEST_F(Adopt, APendingMetaUpsertIsQueuedAgainUnderTheNewKey) {
    // This queues the settings under k2 together with block b2, so both parts of the queued
    // payload are out of date once b3 is adopted.
    ASSERT_TRUE(vault::enqueue_meta_wire_db(conn, kScope, kVaultId, c.k2, meta).has_value());
    stage_block(c.b3, c.k3);
    // The recovery words adopt as well as the passphrase does, and a held key may be passed even
    // where the chain would supply it.
    ASSERT_EQ(adopt(kChainWords, &c.k2), "adopted");
    auto payload =
        vault_core::wire::MetaPayload::decode(
            text("SELECT json_extract(fields, '$.set.payload') FROM outbox WHERE entity_id = '__meta__'"))
            .value();
    EXPECT_EQ(compact(payload.kdf), text_of(c.b3));
    // The ring holds k3 alone, so the settings open just when they were sealed again under the new
    // key.
    EXPECT_TRUE(rekey::open_settings(vault_core::rekey::KeyRing{{{3, c.k3}}}, kVaultId, payload).has_value());
}

TEST_F(Adopt, ConcurrentReKeysBuildARingOfBothNewKeysAndTheOldOne) {
    // This device re-keyed to b2 (key A = k2), still unacknowledged; the server kept bb (key B = kb).
    ASSERT_TRUE(vault::enqueue_meta_wire_db(conn, kScope, kVaultId, c.k2, meta).has_value());
    put_under("a", c.k2, J(R"({"v":"under A"})"));
    put_under("e", c.k1, J(R"({"v":"under E"})"));
    stage_block(c.bb, c.kb);
    // The chain of bb leads back to k1 and knows nothing of k2, so items under k2 could not be
    // read. The call asks for the old key first and does not strand them.
    EXPECT_EQ(adopt(kChainPass, nullptr), "vault_rekey_unlock_old_first");
    // A held key that does not belong to the local block counts the same as none.
    EXPECT_EQ(adopt(kChainPass, &c.stranger), "vault_rekey_unlock_old_first");

    Dek adopted;
    // The held k2 fills the gap: bb supplies kb and k1, and the item under k2 opens with the held
    // key.
    ASSERT_EQ(adopt(kChainPass, &c.k2, &adopted), "adopted");
    EXPECT_TRUE(adopted.equals(c.kb));
    EXPECT_EQ(opened("a", c.kb), R"({"v":"under A"})");
    EXPECT_EQ(opened("e", c.kb), R"({"v":"under E"})");
    // The server's block replaces the device's own re-key, even though that one was still queued.
    EXPECT_EQ(vault::get_vault_meta(conn, kScope).value()->kdf, text_of(c.bb));
}

TEST_F(Adopt, NothingToAdoptOrARefusalChangesNothing) {
    put_under("i1", c.k2, J(R"({"password":"one"})"));
    // The clock is set far ahead, so the previous keys in b3 are past the grace and go. Its
    // passphrase still opens k3, but the chain no longer yields k2.
    auto pruned = vault_core::rekey::prune_prev(c.b3, 4'000'000'000, vault_core::rekey::kPruneGraceSeconds,
                                                "2096-10-02T07:06:40Z")
                      .value();
    struct Case {
        const char* what;
        std::function<void()> staging;
        std::string_view secret;
        const Dek* held;
        std::string expected;
    };
    // A wrong secret, an older block and the block already in use give "none" and not an error.
    // The errors are for blocks that do open but whose link, settings or old key are not in order.
    const std::vector<Case> cases{
        {"nothing staged", [] {}, kChainPass, nullptr, "none"},
        {"only a tombstone", [&] { stage("__meta__", "", true); }, kChainPass, nullptr, "none"},
        {"a wrong secret", [&] { stage_block(c.b3, c.k3); }, "not the passphrase", nullptr, "none"},
        {"an older block", [&] { stage_block(c.b1, c.k1); }, kChainPass, nullptr, "none"},
        {"the same block", [&] { stage_block(c.b2, c.k2); }, kChainPass, nullptr, "none"},
        {"an unrelated key", [&] { stage_block(c.unrelated, c.stranger); }, kChainPass, &c.k2,
         "vault_rekey_unverified"},
        {"an unrelated key, locked", [&] { stage_block(c.unrelated, c.stranger); }, kChainPass, nullptr,
         "vault_rekey_unverified"},
        {"a pruned chain without the held key", [&] { stage_block(pruned, c.k3); }, kChainPass, &c.stranger,
         "vault_rekey_unlock_old_first"},
        {"settings under no ring key", [&] { stage_block(c.b3, c.stranger); }, kChainPass, nullptr,
         "remote settings do not open"},
        {"a payload that does not decode", [&] { stage("__meta__", "{\"v\":1}"); }, kChainPass, nullptr, "?"},
    };
    for (const Case& k : cases) {
        // Clears the row of the case before, so that each case sees just what it stages itself.
        exec("DELETE FROM vault_incoming");
        k.staging();
        // Taken after staging, since the staged row is part of the snapshot and would otherwise
        // count as a change.
        const std::string before = snapshot();
        const std::string got = adopt(k.secret, k.held);
        // A question mark stands for an error whose exact wording is not fixed; it just has to
        // mention meta.
        if (k.expected == "?")
            EXPECT_NE(got.find("meta"), std::string::npos) << k.what << ": " << got;
        else
            EXPECT_EQ(got, k.expected) << k.what;
        EXPECT_EQ(snapshot(), before) << k.what;
    }
    // With the key it descends from, the pruned chain is adopted through the proven link.
    exec("DELETE FROM vault_incoming");
    stage_block(pruned, c.k3);
    // The proof in the pruned block outlives its previous keys, so holding k2 is enough. The
    // refusals above changed nothing, and i1 is therefore still under k2 and can be re-sealed
    // here.
    EXPECT_EQ(adopt(kChainPass, &c.k2), "adopted");
    EXPECT_EQ(opened("i1", c.k3), R"({"password":"one"})");
}

TEST_F(Adopt, AnItemThatDoesNotOpenLeavesEverythingAsItWas) {
    put_under("i1", c.k2, J(R"({"password":"one"})"));
    // The stranger key is in no ring, so this item cannot be carried over to the new key.
    put_under("bad", c.stranger, J(R"({"password":"?"})"));
    ASSERT_TRUE(vault::upsert_item_row(conn, *row("i1"), &c.k2).has_value());
    // With an item upsert and a meta upsert pending, the snapshot also shows whether the queue was
    // touched and not just the item table.
    ASSERT_TRUE(vault::enqueue_meta_wire_db(conn, kScope, kVaultId, c.k2, meta).has_value());
    stage_block(c.b3, c.k3);
    const std::string before = snapshot();
    // The error names the item. i1 opens without trouble, so the equal snapshots show that one
    // unreadable item undoes or prevents the work on the others.
    EXPECT_EQ(adopt(kChainPass, &c.k2), "vault_rekey_item_unreadable:bad");
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quorvy::vault_sync::test
