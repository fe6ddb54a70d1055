// The vault tables, the row operations and the sync entries they queue.
#include <cstdio>
#include <fstream>

#include "support.hpp"

namespace quorvy::vault::test {
namespace {

using RowsTest = VaultDbTest;

// The schema is compared as text that SQLite reports about itself, so a changed type, default,
// nullability, key or column order fails here even if the row operations still work.
TEST_F(RowsTest, MigrationsCreateTheVaultTablesAsSpecified) {
    // name | type | not null | default | primary key
    const std::vector<std::string> meta = {
        "workspace_id|TEXT|0||1",      "vault_id|TEXT|1||0",          "version|INTEGER|1||0",
        "kdf|TEXT|0||0",               "sync_default|TEXT|1|'off'|0", "bridge_enabled|INTEGER|1|0|0",
        "bridge_token_hash|TEXT|0||0", "passkeys_enabled|INTEGER|1|0|0", "passkey_approval|TEXT|1|'app'|0",
        "settings_extra|TEXT|1|'{}'|0", "updated_at|INTEGER|1||0",     "rev|INTEGER|1|0|0",
        "version_ctr|INTEGER|1|1|0",   "server_seq|INTEGER|0||0"};
    const std::vector<std::string> items = {
        "id|TEXT|0||1",           "workspace_id|TEXT|1||0", "vault_id|TEXT|1||0",
        "item_type|TEXT|1||0",    "name|TEXT|1||0",         "idx|TEXT|1|'{}'|0",
        "favorite|INTEGER|1|0|0", "sync_mode|TEXT|1|'inherit'|0", "created_at|TEXT|1||0",
        "nonce|TEXT|0||0",        "data|TEXT|0||0",         "updated_at|INTEGER|1||0",
        "version|INTEGER|1|1|0",  "deleted|INTEGER|1|0|0",  "server_seq|INTEGER|0||0"};
    // Turns one table into a string per column, in declaration order. For example,
    // "rev|INTEGER|1|0|0" is a NOT NULL integer that defaults to 0 and is outside the key.
    // COALESCE is needed because joining a NULL default with || would make the whole string NULL.
    auto shape = [&](const std::string& table) {
        return column("SELECT name || '|' || type || '|' || \"notnull\" || '|' || COALESCE(dflt_value, '') || '|' || pk "
                      "FROM pragma_table_info('" + table + "') ORDER BY cid");
    };
    EXPECT_EQ(shape("vault_meta"), meta);
    EXPECT_EQ(shape("vault_items"), items);
    // Origin 'c' selects indexes made by CREATE INDEX and leaves out those SQLite builds for keys.
    // Ordering by seqno puts the columns in index order, which matters because a lookup can use an
    // index only from its leading column, here workspace_id.
    EXPECT_EQ(column("SELECT name || ':' || group_concat(col, ',') FROM (SELECT il.name, ii.name AS col FROM "
                     "pragma_index_list('vault_items') il, pragma_index_info(il.name) ii WHERE il.origin = 'c' "
                     "ORDER BY il.name, ii.seqno) GROUP BY name ORDER BY name"),
              (std::vector<std::string>{"idx_vault_items_scope:workspace_id,deleted",
                                        "idx_vault_items_type:workspace_id,item_type,deleted"}));
    // Zero means that no extra index is declared. The automatic index behind the text primary key
    // has origin 'pk' and is filtered out.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_index_list('vault_meta') WHERE origin = 'c'"), 0);
}

TEST_F(RowsTest, MetaRowWritesCheckTheirJsonColumnsAndReplaceEveryColumn) {
    EXPECT_EQ(get_vault_meta(conn, "vault:local").value(), std::nullopt);

    VaultMetaRow row;
    row.workspace_id = "vault:local";
    row.vault_id = "v-1";
    row.settings_extra = "[]";
    // An array parses as JSON but is refused for not being an object, with a different message
    // from the one for text that does not parse. kdf has the looser rule: it only has to parse.
    EXPECT_EQ(upsert_vault_meta(conn, row).error(),
              "vault_meta.settings_extra must be a JSON object (its DEFAULT is '{}'), got: []");
    row.settings_extra = "{";
    EXPECT_TRUE(upsert_vault_meta(conn, row).error().starts_with("vault_meta.settings_extra is not valid JSON: "));
    row.settings_extra = "{}";
    row.kdf = "{\"v\":";
    EXPECT_TRUE(upsert_vault_meta(conn, row).error().starts_with("vault_meta.kdf is not valid JSON: "));
    // Checks that the three refused writes left nothing behind, so validation takes effect before
    // the row is stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_meta"), 0);

    row.kdf = "1";  // any JSON passes this layer
    row.server_seq = 9;
    row.bridge_token_hash = "h";
    ASSERT_TRUE(upsert_vault_meta(conn, row));
    EXPECT_EQ(get_vault_meta(conn, "vault:local").value(), row);

    // The same key is written again with two optionals cleared. Equality afterwards shows that the
    // upsert puts NULL over the old 9 and "1" instead of keeping them, so a caller must pass the
    // complete row, not just its changes.
    row.server_seq.reset();
    row.kdf.reset();
    row.rev = 4;
    ASSERT_TRUE(upsert_vault_meta(conn, row));
    EXPECT_EQ(get_vault_meta(conn, "vault:local").value(), row);

    // An absent argument means "leave this column alone", unlike an empty optional in
    // upsert_vault_meta, which clears it. With both absent the row stays equal; with 7 and 8 they
    // land in version_ctr and server_seq.
    ASSERT_TRUE(adopt_meta_bookkeeping(conn, "vault:local", std::nullopt, std::nullopt));
    EXPECT_EQ(get_vault_meta(conn, "vault:local").value(), row);
    ASSERT_TRUE(adopt_meta_bookkeeping(conn, "vault:local", 7, 8));
    EXPECT_EQ(one("SELECT version_ctr || ',' || server_seq FROM vault_meta"), "7,8");
}

TEST_F(RowsTest, EnsureMetaRowCreatesOnceWithItsEnrolmentMarks) {
    auto first = ensure_vault_meta_row(conn, "vault:local").value();
    // A UUID written with hyphens has 36 characters. The value differs per run, so only its length
    // can be checked.
    EXPECT_EQ(first.vault_id.size(), 36u);
    EXPECT_EQ(first.version, 2);
    EXPECT_EQ(first.kdf, std::nullopt);
    EXPECT_EQ(first.sync_default, "on");
    EXPECT_TRUE(first.passkeys_enabled);
    EXPECT_EQ(first.settings_extra, "{}");
    EXPECT_EQ(first.version_ctr, 1);
    EXPECT_GT(first.updated_at, 0);
    // The second call has to find the existing row. Creating another one would change vault_id,
    // which the migrated_from mark checked below refers to.
    auto second = ensure_vault_meta_row(conn, "vault:local").value();
    EXPECT_EQ(second, first);
    EXPECT_EQ(one("SELECT value FROM vault_device WHERE key = 'migrated_from'"), first.vault_id);
    // Without a scope_id entry in vault_device the scope is "vault:local"; once the entry exists,
    // its value wins.
    EXPECT_EQ(scope_of(conn), "vault:local");
    exec("INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:u1')");
    EXPECT_EQ(scope_of(conn), "vault:u1");
}

TEST_F(RowsTest, ItemRowsQueueOnlyWithTheKeyAndCarryTheirBaseVersion) {
    const Dek key = dek_of(1);
    auto row = item("a", "password", J(R"({"url":"https://x.test","username":"me","password":"pw"})"), &key);

    // The lambda changes a copy, so the row used by the later writes stays valid. The refused
    // write must leave the table empty.
    EXPECT_TRUE(upsert_item_row(conn, [&] { auto r = row; r.idx = "[1]"; return r; }(), &key)
                    .error()
                    .starts_with("vault_items.idx must be a JSON object"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items"), 0);

    // With a null key the row is stored but nothing is queued, which is why the outbox is still
    // empty afterwards.
    ASSERT_TRUE(upsert_item_row(conn, row, nullptr));
    EXPECT_EQ(get_item_row(conn, "vault:local", "a").value(), row);
    // Reads match on scope as well as id, so the right id under another scope gives an empty
    // optional and not an error.
    EXPECT_EQ(get_item_row(conn, "vault:other", "a").value(), std::nullopt);
    EXPECT_TRUE(outbox(conn).empty());

    ASSERT_TRUE(upsert_item_row(conn, row, &key));  // never acknowledged: no base
    // Sets by SQL the state of a row the server has acknowledged: it now has a server_seq, and
    // version 3 is what the next write finds stored.
    exec("UPDATE vault_items SET server_seq = 5, version = 3");
    row.version = 4;
    row.server_seq = 5;
    ASSERT_TRUE(upsert_item_row(conn, row, &key));  // folds into the queued upsert
    auto queued = outbox(conn);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "upsert");
    // The second write finds an acknowledged row, yet the entry keeps the missing base of the
    // first write. Folding updates the waiting entry and must not give it a base the server has
    // not confirmed.
    EXPECT_EQ(queued[0].base_version, std::nullopt);
    EXPECT_EQ(queued[0].fields["set"]["vault_id"], "vault-1");

    exec("DELETE FROM outbox");
    // With the outbox emptied, this write makes a fresh entry. The stored version is 4 from the
    // previous upsert and the incoming one is 5, so the base is 4: it comes from the stored row,
    // not from the argument.
    row.version = 5;
    ASSERT_TRUE(upsert_item_row(conn, row, &key));
    EXPECT_EQ(outbox(conn).at(0).base_version, 4);

    // A row of the same id in another scope moves, and its version is the base.
    exec("DELETE FROM outbox");
    row.workspace_id = "vault:u2";
    row.deleted = true;
    row.nonce.reset();
    row.data.reset();
    // The incoming version is still 5 and so is the stored one, which makes the base 5. This shows
    // that the base is not computed as the new version minus one. The deleted flag turns the
    // queued operation into "delete".
    ASSERT_TRUE(upsert_item_row(conn, row, &key));
    EXPECT_EQ(one("SELECT workspace_id FROM vault_items WHERE id = 'a'"), "vault:u2");
    queued = outbox(conn);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "delete");
    EXPECT_EQ(queued[0].base_version, 5);
}

TEST_F(RowsTest, QueuedPayloadsOpenInTheIndependentReference) {
    const Dek key = dek_of(9);
    const Dek other = dek_of(40);
    const auto body = J(R"({"url":"https://site.test","username":"alice","password":"s3cret","folder":"Work"})");
    // The four rows cover the cases that shape a payload: a full login, a passkey that links to
    // it, a body sealed with a different key, and no body at all.
    std::vector<VaultItemRow> rows = {
        item("pw-1", "password", body, &key),
        item("pk-1", "passkey", J(R"({"rpId":"site.test","userName":"alice","loginId":"pw-1"})"), &key),
        item("foreign", "custom", J(R"({"text":"x"})"), &other),  // body does not open under key
        item("bare", "note", Json(), nullptr),
    };
    rows[0].favorite = true;
    rows[0].version = 3;
    // Passing the key queues each row. The ids differ, so nothing folds and the outbox ends up
    // with four entries.
    for (const auto& r : rows) ASSERT_TRUE(upsert_item_row(conn, r, &key));

    Json fixture = Json::object();
    fixture["vaultId"] = "vault-1";
    fixture["key"] = hex_of(key);
    fixture["items"] = Json::array();
    for (const auto& entry : outbox(conn)) {
        Json it = Json::object();
        it["id"] = entry.entity_id;
        it["payload"] = entry.fields["set"]["payload"];
        fixture["items"].push_back(it);
    }
    ASSERT_EQ(fixture["items"].size(), 4u);
    const auto path = dir.path() / "payloads.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream would stay open, and the script started below could read an incomplete
    // file.
    std::ofstream(path) << compact(fixture);

    const std::string cmd = std::string(QUORVY_PYTHON3) + " " + QUORVY_VAULT_REF + " open-items " + path.string();
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // The output has been read to its end before this call, so the child cannot block on a full
    // pipe. A zero status means it exited normally with code 0; otherwise the collected output is
    // shown.
    ASSERT_EQ(::pclose(pipe), 0) << out;
    const Json opened = J(out);

    const Json& pw = opened["pw-1"];
    EXPECT_EQ(pw["v"], 1);
    EXPECT_TRUE(pw["padded"].get<bool>());
    EXPECT_EQ(compact(pw["data"]), compact(body));
    const Json& env = pw["envelope"];
    // These values come from both the row and the body: rev 3 and favorite were set on the row
    // above, while u, un and f repeat the url, username and folder of the body.
    const Json expected_env = J(R"({"type":"password","name":"name of pw-1","rev":3,"createdAt":"2026-01-02T03:04:05Z",
                                    "sync":"inherit","favorite":true,"sv":1,"u":["https://site.test"],"un":"alice",
                                    "tk":false,"pk":0,"f":"Work"})");
    // Compares just the expected keys, so an additional envelope key does not fail the test, while
    // a missing or different one does.
    for (const auto& [k, v] : expected_env.items())
        EXPECT_EQ(compact(env[k]), compact(v)) << k;

    EXPECT_EQ(opened["pk-1"]["v"], 2);
    EXPECT_EQ(opened["pk-1"]["envelope"]["l"], "pw-1");
    // No summary where the body did not open or there was none.
    for (const char* id : {"foreign", "bare"}) {
        // The name is present even when the body cannot be read, so it must come from the row.
        // What depends on the body is left out, and data is null for both ids.
        const Json& e = opened[id]["envelope"];
        EXPECT_TRUE(opened[id]["padded"].get<bool>()) << id;
        EXPECT_FALSE(e.contains("sv")) << id;
        EXPECT_EQ(e["name"], std::string("name of ") + id);
    }
    EXPECT_TRUE(opened["bare"]["data"].is_null());
    EXPECT_TRUE(opened["foreign"]["data"].is_null());
}

TEST_F(RowsTest, TombstonesRaiseTheVersionOnceAndQueueWhenAsked) {
    const Dek key = dek_of(2);
    auto row = item("t", "password", J(R"({"password":"p"})"), &key);
    row.version = 2;
    row.server_seq = 11;
    row.favorite = true;
    ASSERT_TRUE(upsert_item_row(conn, row, nullptr));

    // False means that nothing changed and is not an error. It covers an unknown id, a wrong scope
    // and, below, a row that is already deleted.
    EXPECT_EQ(tombstone_item_row(conn, "vault:local", "absent", 50, true).value(), false);
    EXPECT_EQ(tombstone_item_row(conn, "vault:other", "t", 50, true).value(), false);
    EXPECT_EQ(tombstone_item_row(conn, "vault:local", "t", 50, true).value(), true);
    // The repeat at time 60 must not touch the row: the checks that follow still find updated_at
    // 50, version 3 and a single queued entry.
    EXPECT_EQ(tombstone_item_row(conn, "vault:local", "t", 60, true).value(), false);

    auto stone = get_item_row(conn, "vault:local", "t").value().value();
    // A tombstone loses nonce and data but keeps the rest, including favorite and server_seq 11.
    // The version goes from 2 to 3, and the queued delete carries 2, the version before the
    // change.
    auto expected = row;
    expected.nonce.reset();
    expected.data.reset();
    expected.deleted = true;
    expected.updated_at = 50;
    expected.version = 3;
    EXPECT_EQ(stone, expected);
    auto queued = outbox(conn);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "delete");
    EXPECT_EQ(queued[0].base_version, 2);

    // With the last argument false the row is still marked deleted and the call returns true, but
    // nothing is queued. The one entry counted below belongs to "t".
    auto quiet = item("q", "custom", J("{}"), &key);
    ASSERT_TRUE(upsert_item_row(conn, quiet, nullptr));
    EXPECT_EQ(tombstone_item_row(conn, "vault:local", "q", 70, false).value(), true);
    EXPECT_EQ(outbox(conn).size(), 1u);
}

TEST(RowJson, RecordsRoundTripAndRefuseMissingFields) {
    VaultItemRow row = item("r", "custom", Json(), nullptr);
    row.server_seq = 3;
    const Json j = to_json(row);
    // Pins the order in which fields are written, so that the same row gives the same text.
    EXPECT_TRUE(compact(j).starts_with(R"({"id":"r","workspace_id":"vault:local",)"));
    EXPECT_EQ(item_row_from_json(j).value(), row);
    EXPECT_TRUE(j["nonce"].is_null());

    // Reading goes by field name: reversed order and an unknown "extra" are accepted. The erased
    // server_seq reads as absent, although the source record held 3.
    Json reordered = J(R"({"extra":1})");
    for (auto it = j.rbegin(); it != j.rend(); ++it) reordered[it.key()] = it.value();
    reordered.erase("server_seq");
    auto back = item_row_from_json(reordered).value();
    EXPECT_EQ(back.server_seq, std::nullopt);

    // A required field has no such tolerance; the error names the one that is missing.
    Json missing = j;
    missing.erase("name");
    EXPECT_EQ(item_row_from_json(missing).error(), common::missing_field("name"));
    VaultMetaRow meta;
    meta.workspace_id = "vault:local";
    meta.kdf = R"({"v":1})";
    EXPECT_EQ(meta_row_from_json(to_json(meta)).value(), meta);
    // kdf travels as JSON text inside a string. Nesting it as an object would change its type and
    // could lose its exact spelling.
    EXPECT_TRUE(to_json(meta)["kdf"].is_string());
}

}  // namespace
}  // namespace quorvy::vault::test
