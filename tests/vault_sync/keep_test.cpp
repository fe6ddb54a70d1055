// Items kept on this device, against the stand-in sync service: a never
// pushed login and its passkey records stay off the service while kept, an
// item the service holds cannot be kept, and the upload sends them all.
#include "device.hpp"

namespace quorvy::vault_sync::test {
namespace {

using KeptItems = WithStandIn;
using Ids = vault_keep_local::Ids;

// A passkey record of the login, written (and queued) as the passkey store writes it.
std::string put_passkey(Device& d, const std::string& id, const std::string& login) {
    // Writes the row directly through the store, because the device's put covers logins and notes
    // but gives no way to set a loginId.
    auto r = d.db().with_conn([&](Connection& conn) {
        VaultItemRow row;
        row.id = id;
        row.workspace_id = kScope;
        row.vault_id = kVaultId;
        row.item_type = "passkey";
        row.name = "example.com";
        // The loginId ties the passkey to its login; keeping or uploading the login finds its
        // passkeys through it.
        row.idx = R"({"loginId":")" + login + R"(","rpId":"example.com"})";
        row.created_at = "2026-01-01T00:00:00Z";
        row.updated_at = vault::now_unix_millis();
        // The vault id and the item id are bound into the seal as associated data, so the
        // ciphertext opens just under this id.
        auto sealed = seal(key_of(1), vault_core::aad::item_aad(kVaultId, id).value(),
                           J(R"({"credentialId":"c1","rpId":"example.com"})"));
        row.nonce = sealed.first;
        row.data = sealed.second;
        const Dek key = key_of(1);
        // The key goes along so that the write also queues the change; the test counts on one
        // outbox entry per passkey.
        return vault::upsert_item_row(conn, row, &key);
    });
    EXPECT_TRUE(r.has_value()) << r.error();
    return id;
}

std::set<std::string> on_service(const quorvy::testing::SyncStandIn& service) {
    std::set<std::string> ids;
    const Json state = service.state(kScope);
    for (const auto& e : state["entities"]) ids.insert(e["entity_id"].get<std::string>());
    return ids;
}

TEST_F(KeptItems, AKeptLoginAndItsPasskeysStayOnTheDeviceUntilUploaded) {
    Device d(service, "tok-a", "client-a", true);
    // Pushed before anything is kept, so the service already holds this item when the device is
    // asked to keep it.
    const std::string pushed = d.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    d.cycle();
    const std::string login = d.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    put_passkey(d, "pk-1", login);
    put_passkey(d, "pk-2", login);
    // The login and its two passkeys wait; Bank's entry left the outbox with the cycle.
    ASSERT_EQ(d.query("SELECT COUNT(*) FROM outbox"), 3);

    // Three ids with three outcomes: one is refused because the service has it, one is kept, and
    // an unknown one is passed over without an error.
    auto kept = vault_keep_local::vault_keep_on_device(d.app(), d.db(), d.shared(), {pushed, login, "missing"});
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(*kept, Ids{login}) << "an item the service holds is not kept";
    // The two passkeys follow their login to 'off', although the answer and the stored list name
    // the login alone.
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_items WHERE sync_mode = 'off'"), 3);
    // The waiting entries must be withdrawn as well, or the next cycle would send what was just
    // kept.
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'cap_kept:vault:u1'"), R"([")" + login + R"("])");
    d.cycle();
    EXPECT_EQ(on_service(service), (std::set<std::string>{pushed}));
    // The fallback of 99 keeps a failed read from passing as the expected count.
    EXPECT_EQ(vault_keep_local::vault_cap_kept_count(d.db()).value_or(99), 1u);

    auto sent = vault_keep_local::vault_upload_kept(d.app(), d.db(), d.shared());
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(*sent, Ids{login});
    // Bank and the three released rows: the upload returns them to the inherited setting instead
    // of forcing 'on'.
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM vault_items WHERE sync_mode = 'inherit'"), 4);
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'cap_kept:vault:u1'"), "[]");
    d.cycle();
    EXPECT_EQ(on_service(service), (std::set<std::string>{pushed, login, "pk-1", "pk-2"}));
    // Collects just the sync events that name an item. The passkeys raise none of their own, so
    // the login appears twice and nothing else does.
    std::vector<std::string> changed;
    for (const auto& e : d.events("vault:changed"))
        if (e.contains("id") && e["op"] == "sync") changed.push_back(compact(e));
    const std::string event = R"({"id":")" + login + R"(","op":"sync"})";
    EXPECT_EQ(changed, (std::vector<std::string>{event, event})) << "once when kept, once when sent";
}

TEST_F(KeptItems, TheKeptListDropsItemsNoLongerHeldBack) {
    Device d(service, "tok-a", "client-a", true);
    const std::string a = d.put(std::nullopt, "A", J(R"({"password":"a"})"));
    const std::string b = d.put(std::nullopt, "B", J(R"({"password":"b"})"));
    ASSERT_TRUE(vault_keep_local::vault_keep_on_device(d.app(), d.db(), d.shared(), {a, b}).has_value());
    d.remove(a);
    // Changes the mode behind the back of the kept list, which still names b until it is read
    // again.
    d.exec("UPDATE vault_items SET sync_mode = 'on' WHERE id = '" + b + "'");
    // Counting also tidies: the deleted a and the syncing b are dropped and the shortened list is
    // stored, which the next check reads.
    EXPECT_EQ(vault_keep_local::vault_cap_kept_count(d.db()).value_or(99), 0u);
    EXPECT_EQ(d.text("SELECT value FROM vault_device WHERE key = 'cap_kept:vault:u1'"), "[]");
    // An empty list is a success with nothing sent, not an error.
    auto sent = vault_keep_local::vault_upload_kept(d.app(), d.db(), d.shared());
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(sent->empty());

    // Uploading while the vault's default is off only ends the hold.
    const std::string c = d.put(std::nullopt, "C", J(R"({"password":"c"})"));
    ASSERT_TRUE(vault_keep_local::vault_keep_on_device(d.app(), d.db(), d.shared(), {c}).has_value());
    // Set after the item is kept, so that its return to 'inherit' now resolves to not syncing.
    d.exec("UPDATE vault_meta SET sync_default = 'off'");
    EXPECT_EQ(vault_keep_local::vault_upload_kept(d.app(), d.db(), d.shared()).value_or(Ids{}), Ids{c});
    EXPECT_EQ(d.text("SELECT sync_mode FROM vault_items WHERE id = '" + c + "'"), "inherit");
    // The id is reported as released, yet nothing is queued, because the inherited default is off.
    EXPECT_EQ(d.query("SELECT COUNT(*) FROM outbox WHERE entity_id = '" + c + "'"), 0);

    d.exec("DELETE FROM vault_meta");
    auto none = vault_keep_local::vault_upload_kept(d.app(), d.db(), d.shared());
    EXPECT_EQ(none ? "sent" : none.error(), "vault_not_migrated");
    // Comes last, as the key is not restored. The meta row is already gone, and the locked vault
    // still answers with its own code.
    vault::lock_now(**vault::lock_state(d.shared()));
    auto locked = vault_keep_local::vault_keep_on_device(d.app(), d.db(), d.shared(), {c});
    EXPECT_EQ(locked ? "kept" : locked.error(), "vault_locked");
}

}  // namespace
}  // namespace quorvy::vault_sync::test
