// Two devices of one user, each with its own account database and the same
// vault key, against the stand-in sync service's vault routes: items made,
// edited and deleted on one arrive on the other through the staging table
// and the drain, concurrent edits merge, and rows the drain must not take
// stay staged.
#include "device.hpp"
#include "vault/passkey_store.hpp"
#include "vault_core/passkey_records.hpp"

namespace quorvy::vault_sync::test {
namespace {

using TwoDevices = WithStandIn;

TEST_F(TwoDevices, ItemsMadeEditedAndDeletedOnOneArriveOnTheOther) {
    Device a(service, "tok-a", "client-a", true);
    Device b(service, "tok-b", "client-b", false);

    const std::string i1 = a.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    const std::string i2 = a.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    const std::string i3 = a.put(std::nullopt, "Shop", J(R"({"password":"s1"})"));
    a.cycle();
    a.cycle();
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM vault_incoming"), 0) << "its own acknowledged rows are drained";

    b.cycle();
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM vault_incoming"), 3);
    EXPECT_EQ(compact(b.drain()), R"({"adopted":3,"merged":0,"tombstoned":0,"skipped":0})");
    EXPECT_EQ(b.item(i1), R"(Mail|{"password":"m1"})");
    EXPECT_EQ(b.item(i3), R"(Shop|{"password":"s1"})");
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM outbox"), 0) << "adopted rows only mirror the server";

    next_millisecond();
    a.put(i1, "Mail (work)", J(R"({"password":"m2"})"));
    a.remove(i2);
    a.cycle();
    b.cycle();
    EXPECT_EQ(compact(b.drain()), R"({"adopted":0,"merged":1,"tombstoned":1,"skipped":0})");
    EXPECT_EQ(b.item(i1), R"(Mail (work)|{"password":"m2"})");
    EXPECT_EQ(b.item(i2), "deleted");
    EXPECT_EQ(b.item(i3), R"(Shop|{"password":"s1"})");
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM vault_incoming"), 0);
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(TwoDevices, ConcurrentEditsMergeMemberByMemberWithTheLaterWriteLeading) {
    Device a(service, "tok-a", "client-a", true);
    Device b(service, "tok-b", "client-b", true);
    const std::string i1 = a.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    a.cycle();
    b.cycle();
    ASSERT_EQ(b.item(i1), R"(Mail|{"password":"m1"})");

    // A adds a member, then B (later) changes another, each before hearing of the other.
    next_millisecond();
    a.put(i1, "Mail", J(R"({"password":"m1","url":"https://mail"})"));
    next_millisecond();
    b.put(i1, "Mail (B)", J(R"({"password":"m2"})"));
    a.cycle();
    b.cycle();
    a.cycle();
    b.cycle();
    const std::string merged = R"(Mail (B)|{"password":"m2","url":"https://mail"})";
    EXPECT_EQ(b.item(i1), merged);
    EXPECT_EQ(a.item(i1), merged);
    for (Device* d : {&a, &b}) {
        EXPECT_EQ(d->query("SELECT COUNT(*) FROM vault_incoming"), 0);
        EXPECT_EQ(d->query("SELECT COUNT(*) FROM outbox"), 0);
    }
    EXPECT_FALSE(a.events("vault:changed").empty());
}

TEST_F(TwoDevices, ANewerBuildsPayloadStaysStagedAndIsAnnouncedOnce) {
    UPDATE_REQUIRED_ANNOUNCED = false;
    Device b(service, "tok-b", "client-b", true);
    b.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    b.cycle();
    inject(service, "i9", {{"payload", R"({"v":3,"n":"a","c":"b","mn":"c","mc":"d"})"}, {"vault_id", kVaultId}},
           false);
    b.cycle();
    b.cycle();
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM vault_incoming WHERE item_id = 'i9'"), 1);
    EXPECT_EQ(b.item("i9"), "missing");
    auto announced = b.events("vault:update-required");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(compact(announced[0]), R"({"required":true})");
    // Once nothing newer is left (the staging was reset), the next drain announces the change.
    b.exec("DELETE FROM vault_incoming");
    inject(service, "i8",
           {{"payload", item_payload("i8", envelope("note", "Note"), J(R"({"text":"t"})"), key_of(1))},
            {"vault_id", kVaultId}},
           false);
    b.cycle();
    EXPECT_EQ(b.item("i8"), R"(Note|{"text":"t"})");
    announced = b.events("vault:update-required");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(compact(announced[1]), R"({"required":false})");
}

TEST_F(TwoDevices, ARemoteMetaTombstoneIsRefused) {
    Device b(service, "tok-b", "client-b", true);
    const VaultMetaRow before = b.meta();
    inject(service, "__meta__", nullptr, true);
    b.cycle();
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM vault_incoming"), 0);
    const VaultMetaRow after = b.meta();
    EXPECT_EQ(after.vault_id, before.vault_id);
    EXPECT_EQ(after.sync_default, before.sync_default);
    EXPECT_EQ(after.kdf, before.kdf);
    EXPECT_EQ(after.version_ctr, 5);
    EXPECT_TRUE(after.server_seq.has_value());
}

TEST_F(TwoDevices, MovedPasskeysTravelAsRecordsWithTheirLogin) {
    Device a(service, "tok-a", "client-a", true);
    Device b(service, "tok-b", "client-b", true);
    vault::passkey_store::install(a.app());
    const std::string login = a.put(std::nullopt, "Site", J(R"({"password":"p",)"
        R"("passkeys":[{"credentialId":"cA","rpId":"site.test","privateKey":"k"}]})"));
    // The cycle moves the embedded passkey into its record, then pushes both.
    a.cycle();
    const std::string record = vault_core::passkey_records::record_id(login, "cA");
    EXPECT_EQ(a.item(record), R"(site.test|{"credentialId":"cA","rpId":"site.test","privateKey":"k","loginId":")" +
                                  login + R"("})");
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_FALSE(a.events("vault:changed").empty());

    b.cycle();
    EXPECT_EQ(b.item(record), a.item(record));
    EXPECT_EQ(b.item(login), a.item(login));
    // The other device reads the login whole again.
    auto body = b.db().with_conn([&](Connection& conn) {
        return vault::item_with_stripped_data(conn, kScope, kVaultId, key_of(1), login);
    });
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(compact((*body)["data"]["passkeys"]), R"([{"credentialId":"cA","rpId":"site.test"}])");

    // Deleting the login on one device deletes its record on both.
    next_millisecond();
    a.remove(login);
    a.cycle();
    b.cycle();
    EXPECT_EQ(b.item(login), "deleted");
    EXPECT_EQ(b.item(record), "deleted");
}

}  // namespace
}  // namespace quorvy::vault_sync::test
