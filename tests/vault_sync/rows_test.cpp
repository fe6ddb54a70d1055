// The row builders and the commits of one staged group.
#include "support.hpp"

namespace quorvy::vault_sync::test {
namespace {

class Rows : public EnrolledVault {};

TEST_F(Rows, BuildersTakeOnlyKnownValuesFromTheEnvelope) {
    // The local row supplies the fallbacks seen in the merged column: type "password", name "local
    // i1" and version 4.
    const VaultItemRow local = put_local("i1", J(R"({"password":"p"})"));
    struct Case {
        const char* envelope;
        // merged: type, name, sync, favorite, version; adopted: the same
        const char* merged;
        const char* adopted;
    };
    // A value of the wrong kind is ignored field by field: "login", an empty name, "ON" and "yes"
    // all fall back, to the local row in a merge and to defaults in an adoption. For rev only the
    // JSON type counts, so -2 is taken while 2.0, a floating-point number, is not.
    for (const Case& c : std::vector<Case>{
             {R"({"type":"note","name":"N","sync":"off","favorite":true,"rev":9,"createdAt":"2020"})",
              "note|N|off|1|9|2020", "note|N|off|1|9|2020"},
             {R"({"type":"login","name":"","sync":"ON","favorite":"yes"})",
              "password|local i1|inherit|0|4|2026-01-01T00:00:00Z", "custom|i1|inherit|0|1|<now>"},
             {R"({"rev":-2,"name":7})", "password|local i1|inherit|0|-2|2026-01-01T00:00:00Z",
              "custom|i1|inherit|0|-2|<now>"},
             {R"({"rev":2.0})", "password|local i1|inherit|0|4|2026-01-01T00:00:00Z", "custom|i1|inherit|0|1|<now>"},
         }) {
        const Json env = J(c.envelope);
        // The current time cannot be written into a table, so a full 20-character stamp other than
        // the local row's is shown as "<now>". The short "2020" passes through unchanged.
        auto form = [](const VaultItemRow& r) {
            return r.item_type + "|" + r.name + "|" + r.sync_mode + "|" + std::to_string(r.favorite) + "|" +
                   std::to_string(r.version) + "|" + (r.created_at.ends_with("Z") && r.created_at.size() == 20 &&
                                                              r.created_at != "2026-01-01T00:00:00Z"
                                                          ? "<now>"
                                                          : r.created_at);
        };
        auto merged = merged_row(kVaultId, key, local, env, J(R"({"password":"p"})"));
        ASSERT_TRUE(merged.has_value()) << merged.error();
        EXPECT_EQ(form(*merged), c.merged) << c.envelope;
        // Using one nonce for two different plaintexts under the same key would break the
        // encryption.
        EXPECT_NE(merged->nonce, local.nonce) << "a merge always seals anew";
        EXPECT_EQ(merged->server_seq, local.server_seq);
        EXPECT_EQ(form(adopted_row("i1", kScope, kVaultId, env, J("{}"), "n", "c")), c.adopted) << c.envelope;
    }
}

TEST_F(Rows, AMergedMetaRowIsOneRevisionOnAndKeepsTheDeviceFields) {
    // These values stand out so that losing one would show. The remote object below even sends
    // bridgeEnabled as false, which must not reach a setting that belongs to the device.
    meta.bridge_enabled = true;
    meta.settings_extra = R"({"lockOnSuspend":false})";
    meta.rev = 4;
    auto next = merged_meta_row(meta, std::nullopt,
                                J(R"({"syncDefault":"off","passkeysEnabled":false,"passkeyApproval":"Browser",)"
                                  R"("bridgeEnabled":false})"))
                    .value();
    EXPECT_EQ(next.sync_default, "off");
    EXPECT_FALSE(next.passkeys_enabled);
    // The comparison is case-sensitive: "Browser" is no known value, so the local "app" stays.
    EXPECT_EQ(next.passkey_approval, "app");
    EXPECT_TRUE(next.bridge_enabled);
    EXPECT_EQ(next.settings_extra, meta.settings_extra);
    EXPECT_EQ(next.rev, 5);
    EXPECT_EQ(next.kdf, meta.kdf);
    EXPECT_EQ(merged_meta_row(meta, J(R"({"v":1})"), J("{}")).value().kdf, R"({"v":1})");
}

TEST_F(Rows, CommitsTakeTheServersBookkeepingAndClearTheGroup) {
    put_local("i1", J(R"({"password":"p"})"));
    const auto s1 = stage("i1", "a", false, std::string(kVaultId), 7, 70);
    // This change is not marked as deleted, yet the commit below deletes the row: the step decides
    // what happens, and the change supplies the version 7 and server_seq 70.
    const StagedChange newest{s1, "i1", "pull", false, "a", std::string(kVaultId), 7, 70, 5000};

    // The deletion commit queues nothing: the server holds the deletion.
    EXPECT_TRUE(commit_drain(conn, "i1", {s1}, newest, DeletionStep{kScope}).value());
    EXPECT_EQ(row("i1")->deleted, true);
    EXPECT_EQ(row("i1")->version, 7);
    EXPECT_EQ(row("i1")->server_seq, 70);
    EXPECT_EQ(queued("i1"), 0);
    EXPECT_EQ(staged(), 0);

    // Again on a tombstone: false, and still the bookkeeping and the clean-up.
    const auto s2 = stage("i1", "b");
    StagedChange later = newest;
    later.seq = s2;
    later.version = 8;
    // A change without a server_seq still moves the version to 8 but must not erase the 70 already
    // stored.
    later.server_seq = std::nullopt;
    EXPECT_FALSE(commit_drain(conn, "i1", {s2}, later, DeletionStep{kScope}).value());
    EXPECT_EQ(row("i1")->version, 8);
    EXPECT_EQ(row("i1")->server_seq, 70);
    EXPECT_EQ(staged(), 0);

    // An adopted row is queued only when asked to.
    for (bool requeue : {false, true}) {
        const std::string id = requeue ? "n2" : "n1";
        const auto s = stage(id, "c");
        StagedChange c = newest;
        c.seq = s;
        c.item_id = id;
        VaultItemRow r = adopted_row(id, kScope, kVaultId, envelope("note", "n"), J("{}"), "bm9uY2U=", "Y3Q=");
        // The key pointer doubles as the switch: null stores the row without queueing it, while a
        // key also queues a push.
        EXPECT_TRUE(commit_drain(conn, id, {s}, c, UpsertStep{r, requeue ? &key : nullptr}).value());
        EXPECT_EQ(queued(id), requeue ? 1 : 0) << id;
    }
}

TEST_F(Rows, AFailedCleanUpRollsTheRowWriteBack) {
    const VaultItemRow before = put_local("i1", J(R"({"password":"p"})"));
    const auto s = stage("i1", "a", false, std::string(kVaultId), 9, 90);
    // Makes the last part of the commit fail, after the row write, so the test shows that both
    // share one transaction. Otherwise the item would be changed while its group stayed staged and
    // was drained again.
    exec("CREATE TRIGGER keep_staged BEFORE DELETE ON vault_incoming BEGIN SELECT RAISE(ABORT, 'kept'); END");
    const StagedChange newest{s, "i1", "pull", false, "a", std::string(kVaultId), 9, 90, 5000};
    auto merged = merged_row(kVaultId, key, before, envelope("password", "new name"), J(R"({"password":"q"})")).value();
    auto r = commit_drain(conn, "i1", {s}, newest, UpsertStep{merged, &key});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("kept"), std::string::npos) << r.error();
    // The whole row is compared, so a leftover name, nonce or version would be noticed.
    EXPECT_EQ(*row("i1"), before);
    EXPECT_EQ(queued("i1"), 0);
    EXPECT_EQ(staged(), 1);
    // The meta commit clears the same table and meets the same trigger, so its version_ctr must
    // not move to 9.
    EXPECT_FALSE(commit_meta(conn, kScope, {s}, newest, meta).has_value());
    EXPECT_EQ(vault::get_vault_meta(conn, kScope).value()->version_ctr, meta.version_ctr);
}

}  // namespace
}  // namespace quorvy::vault_sync::test
