// Leaving the cloud vault on a device that synced with the stand-in service:
// disenrolling keeps the queued pushes under "vault:local", forgetting the
// cloud copy drops what the device knew of the service, and deleting an item
// everywhere reaches the service only for an item that is gone here.
#include "device.hpp"
#include "vault/lock.hpp"

namespace quorvy::vault_sync::test {
namespace {

using LeavingTheCloudVault = WithStandIn;

// Turns the result into one string, "queued" on success or the error text otherwise, so the case
// table below compares success and each refusal in the same way.
std::string delete_everywhere(Device& d, const std::string& id, bool confirm) {
    auto r = vault_sync_delete_everywhere(d.app(), d.db(), d.shared(), id, confirm);
    return r ? "queued" : r.error();
}

// The cycle runs between the two puts, so the vault leaves the service with one item of each kind:
// "Mail" was pushed and has a server_seq, while the push of "Bank" still waits in the outbox. Each
// later count of 1 or 2 follows from that split.
TEST_F(LeavingTheCloudVault, DisenrolKeepsQueuedPushesAndCursorsUnderTheDeviceScope) {
    Device d(service, "tok-a", "client-a", true);
    const std::string synced = d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    d.cycle();
    const std::string queued = d.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    ASSERT_TRUE(vault_sync_disenroll(d.db()).has_value());
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_device WHERE key IN ('scope_id', 'last_synced_at')"), 0);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'vault:local' AND entity_id = '" + queued + "'"),
              1);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM sync_state WHERE workspace_id = 'vault:local'"), 1);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_items WHERE workspace_id = 'vault:local' AND server_seq IS NOT NULL"),
              1);
    EXPECT_EQ(d.item(synced), R"(Mail|{"password":"m1"})");
    // Disenrolling must be repeatable: the second call succeeds and both items stay under the
    // device scope.
    ASSERT_TRUE(vault_sync_disenroll(d.db()).has_value()) << "again on a device vault: nothing to move";
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_items WHERE workspace_id = 'vault:local'"), 2);
}

TEST_F(LeavingTheCloudVault, ForgettingTheCloudCopyDropsWhatTheDeviceKnewOfTheService) {
    Device d(service, "tok-a", "client-a", true);
    const std::string synced = d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    ASSERT_TRUE(vault_sync_reconcile(d.shared(), d.db()).has_value());
    d.cycle();
    d.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    // Read before the cloud copy is forgotten, because the check further down compares against it:
    // forgetting clears server_seq but must leave the item's own version as it was.
    const std::int64_t version = d.query("SELECT version FROM vault_items WHERE id = '" + synced + "'");
    ASSERT_TRUE(vault_sync_forget_cloud(d.db()).has_value());
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM sync_state"), 0);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_items WHERE server_seq IS NOT NULL"), 0);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_meta WHERE server_seq IS NOT NULL"), 0);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_items WHERE workspace_id = 'vault:local'"), 2);
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_device WHERE key IN ('scope_id', 'last_synced_at')"), 0);
    EXPECT_EQ(d.query("SELECT version FROM vault_items WHERE id = '" + synced + "'"), version);
    EXPECT_EQ(d.item(synced), R"(Mail|{"password":"m1"})");
    // The key block must outlive the cloud copy, since it holds the wraps that let a passphrase
    // open the vault.
    EXPECT_NE(d.meta().kdf, std::nullopt);
}

TEST_F(LeavingTheCloudVault, DeleteEverywhereQueuesTheDeleteOfAnItemGoneHere) {
    Device d(service, "tok-a", "client-a", true);
    const std::string live = d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    const std::string dead = d.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    d.cycle();
    d.remove(dead);
    // Clears whatever the puts, the cycle and the removal left queued, so that the count of two
    // deletes below can come only from the two accepted cases.
    d.exec("DELETE FROM outbox");
    struct Case {
        std::string id;
        bool confirm;
        std::string answer;
    };
    // The cases run in order on one database. The item that is gone here is refused without
    // confirmation and accepted with it, while the live item, the reserved meta id and the blank
    // id are refused even when confirmed. An id this device never held is accepted, since another
    // device may have left it on the service.
    const std::vector<Case> cases = {
        {dead, false, "confirmation_required"},
        {live, true, "item_still_live"},
        {"__meta__", true, "invalid_input"},
        {" ", true, "invalid_input"},
        {dead, true, "queued"},
        {"never-here", true, "queued"},
    };
    for (const auto& c : cases) EXPECT_EQ(delete_everywhere(d, c.id, c.confirm), c.answer) << c.id;
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox WHERE op = 'delete'"), 2);
    EXPECT_EQ(d.text("SELECT op FROM outbox WHERE entity_id = 'never-here'"), "delete");
    d.cycle();
    // Starts as false, so the test also fails if the service does not list the entity at all.
    bool deleted = false;
    const Json state = service.state("vault:u1");
    for (const auto& e : state["entities"])
        if (e["entity_id"] == dead) deleted = e["deleted"].get<bool>();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(d.item(live), R"(Mail|{"password":"m1"})");

    // The same id and confirm value gave "confirmation_required" in the first case; only the
    // missing meta row changes the answer.
    d.exec("DELETE FROM vault_meta");
    EXPECT_EQ(delete_everywhere(d, dead, false), "vault_not_migrated") << "checked before the confirmation";
}

}  // namespace
}  // namespace quorvy::vault_sync::test
