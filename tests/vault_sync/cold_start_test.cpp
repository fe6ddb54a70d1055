// The first unlock on a new device against the stand-in sync service: the
// probe's decisions, the unlock with the passphrase or the recovery phrase,
// the drain of the other device's items, and the refusals that write nothing.
#include "device.hpp"

namespace quorvy::vault_sync::test {
namespace {

using ColdStart = WithStandIn;

// The device as a fresh sign-in finds it: enrolled, no meta row, locked.
void make_fresh(Device& d) {
    // Undoes what the Device constructor set up: the meta row, the migration marks and the key in
    // memory. The stored scope_id stays, so the device is still enrolled in kScope.
    d.exec("DELETE FROM vault_meta");
    d.exec("DELETE FROM vault_device WHERE key IN ('migrated_from', 'migrated_at')");
    vault::lock_now(*vault::lock_state(d.shared()).value());
}

std::string probe(Device& d) {
    auto r = vault_cold_start_probe(d.db(), d.engine());
    return r ? compact(*r) : r.error();
}

std::string unlock(Device& d, std::string_view secret) {
    auto r = vault_cold_start_unlock(d.app(), d.shared(), d.db(), d.engine(), secret);
    return r ? compact(*r) : r.error();
}

// What an install writes, for "nothing was written" checks.
std::string written(Device& d) {
    return std::to_string(d.query("SELECT COUNT(*) FROM vault_meta")) + "|" +
           d.text("SELECT value FROM vault_device WHERE key = 'migrated_from'") + "|" +
           (vault::lock_state(d.shared()).value()->unlocked() ? "unlocked" : "locked");
}

Json meta_change(const Json& data) {
    Json change = Json::object();
    change["entity_type"] = "vault_records";
    change["entity_id"] = "__meta__";
    change["data"] = data;
    change["deleted"] = false;
    change["version"] = 4;
    change["updated_at"] = vault::now_unix_millis();
    return change;
}

std::string cloud_payload(const std::string& vault_id = kVaultId) {
    // The key block and the settings are both made with key_of(1), so a passphrase that opens the
    // block also opens the settings. The settings differ from those of the local row in the
    // adoption test below, which shows there that they were taken over.
    return meta_payload(value_of(core::v1_block(vault_id, key_of(1), kChainPass, kChainWords)),
                        J(R"({"syncDefault":"off","passkeysEnabled":true,"passkeyApproval":"browser"})"), key_of(1),
                        vault_id);
}

TEST_F(ColdStart, ANewDeviceUnlocksFromTheCloudMetaAndDrainsTheOtherDevicesItems) {
    Device a(service, "tok-a", "client-a", true);
    const std::string i1 = a.put(std::nullopt, "Mail", J(R"({"password":"m1"})"));
    const std::string i2 = a.put(std::nullopt, "Bank", J(R"({"password":"b1"})"));
    ASSERT_TRUE(vault_sync_reconcile(a.shared(), a.db()).has_value());  // queues the meta row
    a.cycle();
    // An empty outbox means that both items and the meta row have reached the service. Otherwise
    // device b could pull too little and the count of 3 below would fail for the wrong reason.
    ASSERT_EQ(a.query("SELECT COUNT(*) FROM outbox"), 0);

    int n = 0;
    for (std::string_view secret : {kChainPass, kChainWords}) {
        SCOPED_TRACE(std::string(secret));
        const std::string tag = std::to_string(++n);
        // Each secret gets a device with its own token, client id and database, so the second
        // round also starts without a vault.
        Device b(service, "tok-b" + tag, "client-b" + tag, true);
        make_fresh(b);
        b.cycle();
        // The cycle pulls two items and the meta row. The vault is locked, so none of the three
        // can be opened and they stay staged.
        EXPECT_EQ(b.query("SELECT COUNT(*) FROM vault_incoming"), 3) << "items and meta wait for the key";
        EXPECT_EQ(probe(b), R"({"decision":"found","vaultId":"vault-1"})");

        // The unlock installs the cloud meta and drains the staged rows in the same call, so
        // itemCount is already 2 and both items can be read right after it.
        EXPECT_EQ(unlock(b, secret), R"({"initialized":true,"unlocked":true,"itemCount":2,"protected":true})");
        EXPECT_EQ(b.item(i1), R"(Mail|{"password":"m1"})");
        EXPECT_EQ(b.item(i2), R"(Bank|{"password":"b1"})");
        EXPECT_EQ(b.query("SELECT COUNT(*) FROM vault_incoming"), 0);
        const VaultMetaRow m = b.meta();
        EXPECT_EQ(m.vault_id, kVaultId);
        // The key block is taken over unchanged, which is why the texts on both devices are equal.
        EXPECT_EQ(m.kdf, a.meta().kdf);
        EXPECT_TRUE(m.server_seq.has_value());
        EXPECT_EQ(b.text("SELECT value FROM vault_device WHERE key = 'migrated_from'"), kVaultId);

        // Already installed: nothing to take over, and a second unlock neither writes nor unlocks.
        EXPECT_EQ(probe(b), R"({"decision":"not_found","vaultId":null})");
        // Locked again first, because otherwise "unlocked":true could simply be left over from the
        // first unlock. The right secret is given and the vault still stays locked: with a meta
        // row in place this call just reports the state.
        vault::lock_now(*vault::lock_state(b.shared()).value());
        const VaultMetaRow before = b.meta();
        EXPECT_EQ(unlock(b, secret), R"({"initialized":true,"unlocked":false,"itemCount":2,"protected":true})");
        EXPECT_EQ(b.meta(), before);
    }
}

TEST_F(ColdStart, BadCloudRecordsAndSecretsWriteNothing) {
    Device b(service, "tok-b", "client-b", true);
    make_fresh(b);
    const std::string untouched = written(b);
    // Fixes the starting point, so that the comparisons in the loop can't pass on a device that
    // already had a vault.
    ASSERT_EQ(untouched, "0|<none>|locked");

    // Signed out.
    b.engine().set_auth(std::nullopt);
    EXPECT_EQ(probe(b), R"({"decision":"offline","vaultId":null})");
    EXPECT_EQ(unlock(b, kChainPass), "offline");
    b.engine().set_auth(service.auth("tok-b", "client-b", "u1"));

    // No cloud vault.
    EXPECT_EQ(probe(b), R"({"decision":"not_found","vaultId":null})");
    EXPECT_EQ(unlock(b, kChainPass), "vault_meta_missing");

    struct Case {
        const char* what;
        Json data;
        std::string_view secret;
        std::string probe;
        std::string unlock;
    };
    const std::string good = cloud_payload();
    // The probe is given no secret and answers from the record alone, so it can say "found" where
    // the unlock fails: a wrong passphrase, a payload that is not text, or settings that don't
    // open. In the last case the passphrase does open the block and yields key_of(1), but the
    // settings were sealed under key_of(7), which is reported as a corrupt block and not as a bad
    // passphrase.
    for (const Case& k : std::vector<Case>{
             {"an empty vault id", {{"vault_id", ""}, {"payload", good}}, kChainPass,
              R"({"decision":"offline","vaultId":null})", "bad_passphrase"},
             {"no payload text", {{"vault_id", kVaultId}, {"payload", 5}}, kChainPass,
              R"({"decision":"found","vaultId":"vault-1"})", "vault_kdf_corrupt"},
             {"a newer build's payload",
              {{"vault_id", kVaultId}, {"payload", R"({"v":2,"kdf":{},"sn":"","sc":""})"}}, kChainPass,
              R"({"decision":"update_required","vaultId":null})", "vault_update_required"},
             {"a wrong passphrase", {{"vault_id", kVaultId}, {"payload", good}}, "not the passphrase",
              R"({"decision":"found","vaultId":"vault-1"})", "bad_passphrase"},
             {"settings sealed under another key",
              {{"vault_id", kVaultId},
               {"payload", meta_payload(value_of(core::v1_block(kVaultId, key_of(1), kChainPass, kChainWords)),
                                        J("{}"), key_of(7))}},
              kChainPass, R"({"decision":"found","vaultId":"vault-1"})", "vault_kdf_corrupt"},
         }) {
        // The injected changes all have the id "__meta__", so each case takes the place of the one
        // before as the cloud's meta record.
        service.control("POST", "inject", {{"scope", kScope}, {"change", meta_change(k.data)}});
        EXPECT_EQ(probe(b), k.probe) << k.what;
        EXPECT_EQ(unlock(b, k.secret), k.unlock) << k.what;
        // Checked after both the probe and the unlock, so a refusal that left a row, a mark or a
        // key behind would show in the case that caused it.
        EXPECT_EQ(written(b), untouched) << k.what;
    }
}

TEST_F(ColdStart, AnotherVaultsRowIsAdoptedOnlyWithoutEncryptedItems) {
    Device b(service, "tok-b", "client-b", true);
    make_fresh(b);
    Json data{{"vault_id", kVaultId}, {"payload", cloud_payload()}};
    Json change = meta_change(data);
    change.erase("version");
    service.control("POST", "inject", {{"scope", kScope}, {"change", change}});

    // A row of another vault that holds an encrypted item: a conflict.
    b.exec("INSERT INTO vault_meta (workspace_id, vault_id, version, sync_default, updated_at, rev, version_ctr) "
           "VALUES ('vault:u1', 'vault-old', 2, 'on', 1, 3, 7)");
    // The nonce and data columns are filled, which makes this an encrypted item of vault-old.
    // Taking over another vault's key block would leave it without a key that opens it.
    b.exec("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
           "updated_at) VALUES ('x', 'vault:u1', 'vault-old', 'password', 'x', 't', 'bm9uY2U=', 'ZGF0YQ==', 1)");
    EXPECT_EQ(probe(b), R"({"decision":"conflict","vaultId":null})");
    // The passphrase is the right one for the cloud vault, so the refusal comes from the conflict
    // alone.
    EXPECT_EQ(unlock(b, kChainPass), "vault_id_conflict");
    EXPECT_EQ(b.meta().vault_id, "vault-old");

    // Without items the row is taken over: its vault id, key block and synced settings replaced.
    b.exec("DELETE FROM vault_items");
    EXPECT_EQ(probe(b), R"({"decision":"found","vaultId":"vault-1"})");
    EXPECT_EQ(unlock(b, kChainWords), R"({"initialized":true,"unlocked":true,"itemCount":0,"protected":true})");
    const VaultMetaRow m = b.meta();
    EXPECT_EQ(m.vault_id, kVaultId);
    EXPECT_TRUE(m.kdf.has_value());
    EXPECT_EQ(m.sync_default, "off");
    EXPECT_EQ(m.passkey_approval, "browser");
    // The row was inserted with rev 3. The takeover counts as one more change of the same row, so
    // it ends at 4 and does not start over.
    EXPECT_EQ(m.rev, 4);
}

TEST_F(ColdStart, TheInstallRefusesWhenTheVaultWasLockedMeanwhile) {
    Device b(service, "tok-b", "client-b", true);
    make_fresh(b);
    // The settings name syncDefault alone, and the last two fields are empty. The checks at the
    // end show what the row gets in their place.
    CloudMeta cloud{kVaultId, value_of(core::v1_block(kVaultId, key_of(1), kChainPass, kChainWords)),
                    J(R"({"syncDefault":"on"})"), std::nullopt, std::nullopt};
    // The guard is held through all three attempts, so the lock generation can change only by the
    // lock_now call here.
    auto guard = vault::lock_state(b.shared()).value();
    const std::uint64_t generation = guard->lock_generation;
    // Locking moves the generation on. The number read before it is now out of date, as it would
    // be if the user locked the vault while the key was still being derived from the passphrase.
    vault::lock_now(*guard);
    auto refused = b.db().with_conn([&](Connection& conn) {
        return cold_start_install_locked(*guard, conn, kScope, cloud, key_of(1), generation);
    });
    EXPECT_EQ(refused.error(), "vault_locked");
    auto refused_block = b.db().with_conn([&](Connection& conn) {
        // The generation is current this time, but the block was made for key_of(1). The block's
        // key check does not match key_of(2), so the install stops before writing anything.
        return cold_start_install_locked(*guard, conn, kScope, cloud, key_of(2), guard->lock_generation);
    });
    EXPECT_EQ(refused_block.error(), "vault_kdf_refused: remote kdf keyCheck does not describe the live DEK");
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM vault_meta"), 0);
    EXPECT_FALSE(guard->unlocked());

    auto installed = b.db().with_conn([&](Connection& conn) {
        return cold_start_install_locked(*guard, conn, kScope, cloud, key_of(1), guard->lock_generation);
    });
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(*installed, InstallOutcome::installed);
    // The vault was locked up to here. The install itself puts the key into the state that the
    // guard protects.
    EXPECT_TRUE(guard->unlocked());
    const VaultMetaRow m = b.meta();
    // Without numbers from the cloud, the row starts at version_ctr 1 and has no server_seq, and a
    // setting that the cloud did not name is off. Nothing is queued, because the row came from the
    // cloud and has nothing new to send back.
    EXPECT_EQ(m.version_ctr, 1);
    EXPECT_FALSE(m.server_seq.has_value());
    EXPECT_FALSE(m.passkeys_enabled);
    EXPECT_EQ(b.query("SELECT COUNT(*) FROM outbox"), 0);
}

}  // namespace
}  // namespace quorvy::vault_sync::test
