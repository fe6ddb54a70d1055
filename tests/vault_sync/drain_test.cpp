// The drain of staged item rows: folding the versions of one item, merging
// with the local row, what is queued again, what stays staged or is parked.
#include "chain.hpp"

namespace quorvy::vault_sync::test {
namespace {

namespace vr = sync::vault_records;

class Drain : public EnrolledVault {
protected:
    std::string live(const std::string& id, const Json& data, const Dek& with, int v = 1,
                     const std::string& type = "password") {
        // The name starts with "remote", while rows made by put_local start with "local", so a
        // merged row's name tells which side won.
        return item_payload(id, envelope(type, "remote " + id), data, with, v);
    }
    std::string parked_reason(const std::string& id) {
        auto g = vr::parked_group(conn, id).value();
        return g ? g->reason : "<not parked>";
    }
    // A key that appears in no key block of this vault, so payloads sealed with it can't be
    // opened.
    const Dek stranger = key_of(200);
};

TEST_F(Drain, NewItemsFoldTheirStagedVersions) {
    const Json d1 = J(R"({"password":"one"})"), d2 = J(R"({"password":"two"})"), d3 = J(R"({"password":"three"})");
    const std::string single = live("single", d1, key);
    // Version 4 and server sequence 40 come back in the stored row below.
    stage("single", single, false, std::string(kVaultId), 4, 40);
    stage("two", live("two", d1, key), false, std::string(kVaultId), std::nullopt, std::nullopt, 5000);
    stage("two", live("two", d2, key), false, std::string(kVaultId), std::nullopt, std::nullopt, 6000);
    // The deletion between the two live versions ends the first one, so the item comes out with d3
    // alone. For "gone" the deletion is last, and without a local row nothing is stored, not even
    // a tombstone.
    stage("revived", live("revived", d1, key));
    stage("revived", "", true);
    stage("revived", live("revived", d3, key));
    stage("gone", live("gone", d1, key));
    stage("gone", "", true);
    // The last version decides. An earlier one that does not open is passed over when the last one
    // opens, but in "no-key" the last one is sealed under an unknown key, and the whole group
    // stays although its first version could be read.
    stage("late-key", live("late-key", d1, stranger));
    stage("late-key", live("late-key", d2, key));
    stage("no-key", live("no-key", d1, key));
    stage("no-key", live("no-key", d2, stranger));
    // Payload version 2 fits a passkey but not a password.
    stage("login-v2", live("login-v2", d1, key, 2));
    stage("passkey-v2", live("passkey-v2", J(R"({"credentialId":"c"})"), key, 2, "passkey"));
    stage("newer", R"({"v":3,"n":"a","c":"b","mn":"c","mc":"d"})");
    // One row of another vault is enough to hold back the group, even though the second row would
    // open.
    stage("foreign", live("foreign", d1, key), false, std::string("vault-2"));
    stage("foreign", live("foreign", d2, key));

    // Five new items: single, two, revived, late-key and passkey-v2. Four groups are skipped:
    // no-key, login-v2, newer and foreign. "gone" appears in neither count.
    EXPECT_EQ(drain(), report(5, 0, 0, 4));

    // One version under the current key is stored as it came, not queued.
    const auto kept = vault_core::wire::parse_item_payload(single).value();
    // Sealing again would have produced another nonce, so an equal one shows that the payload was
    // stored untouched.
    EXPECT_EQ(row("single")->nonce, kept.n);
    EXPECT_EQ(row("single")->name, "remote single");
    EXPECT_EQ(row("single")->version, 4);
    EXPECT_EQ(row("single")->server_seq, 40);
    EXPECT_EQ(queued("single"), 0);
    // Two versions: merged (the later wins), sealed anew; the same data as the later one, so not queued.
    EXPECT_EQ(data_of("two"), d2);
    EXPECT_EQ(queued("two"), 0);
    EXPECT_EQ(data_of("revived"), d3);
    EXPECT_FALSE(row("gone").has_value());
    EXPECT_EQ(data_of("late-key"), d2);
    EXPECT_EQ(row("passkey-v2")->item_type, "passkey");

    struct Kept {
        const char* id;
        const char* parked;
    };
    for (const Kept& k : std::vector<Kept>{
             {"no-key", "staged item does not open under any key this device holds"},
             {"login-v2", "staged item's payload version does not fit its type"},
             {"newer", "<not parked>"},
             {"foreign", "staged row belongs to another vault"},
         }) {
        EXPECT_FALSE(row(k.id).has_value()) << k.id;
        EXPECT_GT(count("SELECT COUNT(*) FROM vault_incoming WHERE item_id = '" + std::string(k.id) + "'"), 0) << k.id;
        EXPECT_EQ(parked_reason(k.id), k.parked) << k.id;
    }
    // Two rows of no-key, one of login-v2, one of newer and two of foreign make six. Only "newer"
    // still waits unparked: a newer build can read it, so it is no failed attempt.
    EXPECT_EQ(staged(), 6);
    EXPECT_EQ(vr::waiting_count(conn).value(), 1);
    // Parked groups are not tried again before their time.
    EXPECT_EQ(drain(), report(0, 0, 0, 4));
    EXPECT_EQ(vr::parked_group(conn, "no-key").value()->attempts, 1);
}

TEST_F(Drain, LiveLocalRowsMergeByTheirUpdateTimes) {
    // Local time 1000 against remote 5000: the remote password and name win and the url is added.
    // The result equals the remote version, so there is nothing to send. In "newer" the local time
    // is 9000, the local values stay, and the merged row must go out.
    put_local("older", J(R"({"password":"local"})"), 1000);
    stage("older", live("older", J(R"({"password":"remote","url":"u"})"), key), false, std::string(kVaultId), 12,
          120, 5000);
    put_local("newer", J(R"({"password":"local"})"), 9000);
    stage("newer", live("newer", J(R"({"password":"remote"})"), key), false, std::string(kVaultId), 12, 121, 5000);
    put_local("deleted-here", J(R"({"password":"x"})"));
    // A local tombstone is not brought back by a live remote version. The row stays deleted but
    // takes over server sequence 300, so it records what it has seen.
    ASSERT_TRUE(vault::tombstone_item_row(conn, kScope, "deleted-here", 2000, false).has_value());
    stage("deleted-here", live("deleted-here", J(R"({"password":"remote"})"), key), false, std::string(kVaultId), 30,
          300);
    put_local("deleted-there", J(R"({"password":"x"})"));
    stage("deleted-there", "", true, std::string(kVaultId), 31, 310);

    EXPECT_EQ(drain(), report(0, 2, 1, 0));
    EXPECT_EQ(data_of("older"), J(R"({"password":"remote","url":"u"})"));
    EXPECT_EQ(row("older")->name, "remote older");
    EXPECT_EQ(row("older")->version, 12);
    EXPECT_EQ(queued("older"), 0);
    EXPECT_EQ(data_of("newer"), J(R"({"password":"local"})"));
    EXPECT_EQ(row("newer")->name, "local newer");
    EXPECT_EQ(queued("newer"), 1) << "the merged row differs from the remote one";
    EXPECT_TRUE(row("deleted-here")->deleted);
    EXPECT_EQ(row("deleted-here")->server_seq, 300);
    EXPECT_TRUE(row("deleted-there")->deleted);
    EXPECT_EQ(queued("deleted-there"), 0);
    EXPECT_EQ(staged(), 0);
}

TEST_F(Drain, AVersionUnderAnOlderKeyIsSealedAnewAndQueued) {
    Chain c;
    // The device holds the second key and its block, while the staged item is sealed under the
    // first key. The drain gets at k1 through the re-key block, as the state itself holds just k2.
    meta.kdf = text_of(c.b2);
    ASSERT_TRUE(vault::upsert_vault_meta(conn, meta).has_value());
    state.dek = c.k2;
    stage("old", item_payload("old", envelope("note", "n"), J(R"({"text":"t"})"), c.k1));
    EXPECT_EQ(drain(), report(1, 0, 0, 0));
    auto r = row("old").value();
    auto opened = vault_core::item::decrypt_blob(c.k2.bytes(), vault_core::aad::item_aad(kVaultId, "old").value(),
                                                 *r.nonce, *r.data);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The queued payload opens under the current key alone.
    auto fields = J(sync::testing::column(conn, "SELECT fields FROM outbox WHERE entity_id = 'old'").at(0));
    auto p = vault_core::wire::parse_item_payload(fields["set"]["payload"].get<std::string>()).value();
    // The ring has a single entry for epoch 2. Had the payload been queued as it came, still
    // sealed under k1, it would not open here.
    vault_core::rekey::KeyRing current;
    current.entries.emplace_back(2, c.k2);
    EXPECT_TRUE(vault_core::rekey::open_with_ring(current, kVaultId, "old", *p.n, *p.c, *p.mn, *p.mc).has_value());
}

TEST_F(Drain, ALockedVaultSkipsEveryGroupAndChangesNothing) {
    put_local("i1", J(R"({"password":"x"})"));
    stage("i1", live("i1", J(R"({"password":"y"})"), key));
    stage("i2", live("i2", J(R"({"password":"y"})"), key));
    stage("__meta__", "{}");
    state.dek.reset();
    // The meta row is a group as well, which makes three. A locked vault says nothing about
    // whether the rows can be opened, so nothing is parked and no retry time is set.
    EXPECT_EQ(drain(), report(0, 0, 0, 3));
    EXPECT_EQ(staged(), 3);
    EXPECT_EQ(data_of("i1"), J(R"({"password":"x"})"));
    EXPECT_TRUE(vr::parked_groups(conn).value().empty());
}

TEST_F(Drain, AParkedItemIsTriedAtOnceWhenANewVersionArrives) {
    put_local("i1", J(R"({"password":"x"})"));
    stage("i1", live("i1", J(R"({"password":"y"})"), stranger));
    EXPECT_EQ(drain(), report(0, 0, 0, 1));
    EXPECT_EQ(parked_reason("i1"), std::string(kNoKeyOpens));
    // The new row is not part of the parked entry, so the group is tried without waiting for its
    // retry time. Its last version now opens, the older unreadable one is passed over, and both
    // rows and the parked entry go away.
    stage("i1", live("i1", J(R"({"password":"z"})"), key), false, std::string(kVaultId), 9, 90, 5000);
    EXPECT_EQ(drain(), report(0, 1, 0, 0));
    EXPECT_EQ(data_of("i1"), J(R"({"password":"z"})"));
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(parked_reason("i1"), "<not parked>");
}

TEST_F(Drain, ALocalRowThatDoesNotOpenFailsItsGroupFirst) {
    VaultItemRow r = put_local("i1", J(R"({"password":"x"})"));
    // Only the key in memory changes. The staged version opens under it, but the local row was
    // sealed under the earlier key and can't be read for merging.
    state.dek = stranger;
    stage("i1", live("i1", J(R"({"password":"y"})"), stranger));
    EXPECT_EQ(drain(), report(0, 0, 0, 1));
    // The group counts as skipped, and the local row must stay exactly as it was: overwriting it
    // with the remote version would lose data that could not be compared. The staged row also
    // stays, without being parked.
    EXPECT_EQ(*row("i1"), r);
    EXPECT_EQ(staged(), 1);
    EXPECT_EQ(parked_reason("i1"), "<not parked>");
}

}  // namespace
}  // namespace quorvy::vault_sync::test
