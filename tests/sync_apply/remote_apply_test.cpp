// Remote apply: outcomes, the rows each table gets, vault staging and bad input.
#include <regex>

#include "sync/engine/pull.hpp"
#include "sync_apply/support.hpp"

namespace quorvy::sync::apply_testing {
namespace {

using RemoteApply = DbFixture;

// The statement is left open on purpose: each user appends the server_seq and the closing bracket,
// as in "5)". The queued op case goes on after the bracket with a second statement, which works
// because exec takes several at once.
constexpr const char* kCollection =
    "INSERT INTO collections (id, workspace_id, data, updated_at, server_seq) VALUES ('c1', 'w', '{\"old\":1}', 1, ";

// One case is a starting state, one wire change, and what must hold afterwards. The setup is a
// std::string because most are built by joining kCollection with an order number; an empty one
// means that the case starts with no rows.
struct OutcomeCase {
    const char* what;
    std::string setup;
    const char* change;
    // Either the name of the outcome or, for a failed apply, "error: " followed by the error text,
    // so failures fit into the same table.
    const char* outcome;
    const char* probe;     // SQL giving one text
    const char* expected;  // its value afterwards
};

// The order number decides first: a change is skipped when the local row is at the same number or
// a later one, so 5 against 5 or 9 is skipped and 5 against 4 is written. A row at 0 gives way to
// number 1. A change without a number cannot be compared, so it is written even over 9 and leaves
// the row's number NULL. A queued local op defers the change, but only if scope, type and id all
// match.
TEST_F(RemoteApply, OutcomesAsOneTable) {
    // "Applied" means the change is dealt with, not that a row changed: a tombstone for a missing
    // row and a change for an id held by scope "other" both report it and write nothing. A schema
    // node is checked for queued ops under the type it is rewritten to, here schema_folders. An
    // unknown type is tolerated for a tombstone, which goes to collections, but is an error for an
    // upsert.
    const std::vector<OutcomeCase> cases = {
        {"new row", "", R"({"entity_type":"collections","entity_id":"c1","server_seq":5,"data":{"n":1}})", "Applied",
         "SELECT data || ' ' || server_seq FROM collections", R"({"n":1,"id":"c1"} 5)"},
        {"same server_seq", std::string(kCollection) + "5)",
         R"({"entity_type":"collections","entity_id":"c1","server_seq":5,"data":{"n":1}})", "Skipped",
         "SELECT data FROM collections", R"({"old":1})"},
        {"later local server_seq", std::string(kCollection) + "9)",
         R"({"entity_type":"collections","entity_id":"c1","server_seq":5,"data":{"n":1}})", "Skipped",
         "SELECT data FROM collections", R"({"old":1})"},
        {"older local server_seq", std::string(kCollection) + "4)",
         R"({"entity_type":"collections","entity_id":"c1","server_seq":5,"data":{"n":1}})", "Applied",
         "SELECT data || ' ' || server_seq FROM collections", R"({"n":1,"id":"c1"} 5)"},
        {"row marked stale (0)", std::string(kCollection) + "0)",
         R"({"entity_type":"collections","entity_id":"c1","server_seq":1,"data":{}})", "Applied",
         "SELECT server_seq FROM collections", "1"},
        {"change without server_seq", std::string(kCollection) + "9)",
         R"({"entity_type":"collections","entity_id":"c1","data":{}})", "Applied",
         "SELECT IFNULL(server_seq, 'NULL') FROM collections", "NULL"},
        {"queued local op", std::string(kCollection) + "4); INSERT INTO outbox (workspace_id, entity_type, entity_id, "
                                                       "op, fields, created_at) VALUES ('w','collections','c1','upsert','{}',1)",
         R"({"entity_type":"collections","entity_id":"c1","server_seq":5,"data":{"n":1}})", "Deferred",
         "SELECT data FROM collections", R"({"old":1})"},
        {"queued op of another scope", "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, "
                                       "created_at) VALUES ('x','collections','c1','upsert','{}',1)",
         R"({"entity_type":"collections","entity_id":"c1","server_seq":5})", "Applied",
         "SELECT workspace_id FROM collections", "w"},
        {"queued op of the same id under another type", "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, "
                                                        "fields, created_at) VALUES ('w','requests','c1','upsert','{}',1)",
         R"({"entity_type":"collections","entity_id":"c1","server_seq":5})", "Applied",
         "SELECT count(*) FROM collections", "1"},
        {"schema node deferred under its rewritten type",
         "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
         "('w','schema_folders','s1','upsert','{}',1)",
         R"({"entity_type":"schema_nodes","entity_id":"s1","data":{"kind":"folder"}})", "Deferred",
         "SELECT count(*) FROM schema_folders", "0"},
        {"tombstone of a missing row", "", R"({"entity_type":"collections","entity_id":"c1","deleted":true})",
         "Applied", "SELECT count(*) FROM collections", "0"},
        {"tombstone keeps data", std::string(kCollection) + "4)",
         R"({"entity_type":"collections","entity_id":"c1","deleted":true,"version":3,"server_seq":6,"updated_at":77})",
         "Applied", "SELECT data || ' ' || deleted || ' ' || version || ' ' || server_seq || ' ' || updated_at FROM collections",
         R"({"old":1} 1 3 6 77)"},
        {"id held by another scope", "INSERT INTO collections (id, workspace_id, data, updated_at, server_seq) VALUES "
                                     "('c1', 'other', '{\"old\":1}', 1, 2)",
         R"({"entity_type":"collections","entity_id":"c1","server_seq":5,"data":{"n":1}})", "Applied",
         "SELECT workspace_id || ' ' || data || ' ' || server_seq FROM collections", R"(other {"old":1} 2)"},
        {"tombstone in another scope's row", "INSERT INTO collections (id, workspace_id, data, updated_at) VALUES "
                                             "('c1', 'other', '{}', 1)",
         R"({"entity_type":"collections","entity_id":"c1","deleted":true})", "Applied",
         "SELECT deleted FROM collections", "0"},
        {"unknown type, tombstone: routed to collections", std::string(kCollection) + "1)",
         R"({"entity_type":"widgets","entity_id":"c1","deleted":true,"server_seq":2})", "Applied",
         "SELECT deleted FROM collections", "1"},
        {"unknown type, upsert", "", R"({"entity_type":"widgets","entity_id":"c1","server_seq":2,"data":{}})",
         "error: unknown entity type from wire: widgets", "SELECT count(*) FROM collections", "0"},
        {"type names are case-sensitive", "", R"({"entity_type":"Collections","entity_id":"c1","data":{}})",
         "error: unknown entity type from wire: Collections", "SELECT count(*) FROM collections", "0"},
        {"vault row with a queued vault op is staged",
         "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
         "('vault:u','vault_records','i1','upsert','{}',1)",
         R"({"entity_type":"vault_records","entity_id":"i1","server_seq":3,"data":{"payload":"p"}})", "Applied",
         "SELECT count(*) FROM vault_incoming", "1"},
        {"vault row already reflected", "INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at, "
         "server_seq) VALUES ('i1', 'vault:u', 'v', 'login', 'n', '0', 1, 3)",
         R"({"entity_type":"vault_records","entity_id":"i1","server_seq":3,"data":{"payload":"p"}})", "Skipped",
         "SELECT count(*) FROM vault_incoming", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Most cases use the id c1, so a row or queued op left by one case would decide the
        // outcome of the next. Every table that a setup or a change here writes to is emptied
        // first.
        exec("DELETE FROM collections; DELETE FROM outbox; DELETE FROM vault_incoming; DELETE FROM vault_items; "
             "DELETE FROM schema_folders");
        if (!c.setup.empty()) exec(c.setup);
        // The scope is picked by searching the change text for the vault type, which saves a
        // column in the table. It has to agree with the scope in the setup SQL: the vault setups
        // insert under vault:u, and under another scope they would not bear on the change.
        std::string scope = std::string(c.change).find("vault_records") != std::string::npos ? "vault:u" : "w";
        EXPECT_EQ(apply(scope, c.change), c.outcome);
        // The probe runs after error cases too, so it also shows that a refused change left no row
        // behind.
        EXPECT_EQ(one(c.probe), c.expected);
    }
}

// No outcome column here: each change in this table is expected to apply, and only the stored row
// differs from case to case.
struct RowCase {
    const char* what;
    const char* change;
    const char* probe;
    const char* expected;
};

// Nothing is cleared between these cases, so ids differ within a table and most probes select by
// id. The variable scope and workspace probes have no WHERE and rely on their case being the only
// one that writes to that table; a second such case needs a filter.
TEST_F(RemoteApply, RowsWrittenPerTable) {
    // The expected member order follows from removal by swap, where the last member moves into the
    // gap. For r4, taking out collection_id gives b, a, sort_key; then id is appended, and taking
    // out sort_key moves id into its place: b, a, id. Extension records get their id before any
    // member is taken out, so for x2 the id moves to the front and title follows. Changing the
    // order of these steps changes the stored text.
    const std::vector<RowCase> cases = {
        {"folder node", R"({"entity_type":"schema_nodes","entity_id":"s1","data":{"kind":"folder","name":"F"}})",
         "SELECT data || ' ' || sort_key FROM schema_folders WHERE id = 's1'", R"({"name":"F","id":"s1"} V)"},
        {"item node", R"({"entity_type":"schema_nodes","entity_id":"s2","data":{"kind":"item","name":"I"}})",
         "SELECT data FROM schema_items WHERE id = 's2'", R"({"name":"I","id":"s2"})"},
        {"node with another kind", R"({"entity_type":"schema_nodes","entity_id":"s3","data":{"kind":"Folder"}})",
         "SELECT data FROM schema_items WHERE id = 's3'", R"({"id":"s3"})"},
        {"node without kind", R"({"entity_type":"schema_nodes","entity_id":"s4","data":{"sort_key":"b"}})",
         "SELECT data || ' ' || sort_key FROM schema_items WHERE id = 's4'", R"({"id":"s4"} b)"},
        {"request: collection id a number", R"({"entity_type":"requests","entity_id":"r1","data":{"collection_id":7}})",
         "SELECT collection_id FROM requests WHERE id = 'r1'", "7"},
        {"request: collection id null", R"({"entity_type":"requests","entity_id":"r2","data":{"collection_id":null}})",
         "SELECT collection_id FROM requests WHERE id = 'r2'", "null"},
        {"request: no collection id", R"({"entity_type":"requests","entity_id":"r3","data":{}})",
         "SELECT '[' || collection_id || ']' FROM requests WHERE id = 'r3'", "[]"},
        {"request: member order by swap removal",
         R"({"entity_type":"requests","entity_id":"r4","data":{"collection_id":"c","a":1,"sort_key":"m","b":2}})",
         "SELECT collection_id || ' ' || data || ' ' || sort_key FROM requests WHERE id = 'r4'",
         R"(c {"b":2,"a":1,"id":"r4"} m)"},
        {"id replaced in place", R"({"entity_type":"environments","entity_id":"e1","data":{"id":"stale","x":1}})",
         "SELECT data FROM environments WHERE id = 'e1'", R"({"id":"e1","x":1})"},
        {"sort key that is no string", R"({"entity_type":"collections","entity_id":"c1","data":{"sort_key":5,"x":1}})",
         "SELECT data || ' ' || sort_key FROM collections WHERE id = 'c1'", R"({"id":"c1","x":1} V)"},
        {"data that is no object", R"({"entity_type":"collections","entity_id":"c2","data":[1,"sort_key"]})",
         "SELECT data || ' ' || sort_key FROM collections WHERE id = 'c2'", R"([1,"sort_key"] V)"},
        {"data absent", R"({"entity_type":"collections","entity_id":"c3"})",
         "SELECT data FROM collections WHERE id = 'c3'", "null"},
        {"variable scope defaults", R"({"entity_type":"variable_scopes","entity_id":"v1","data":{}})",
         "SELECT id || ' ' || scope || ' ' || data FROM variable_scopes", "v1 workspace []"},
        {"extension record defaults", R"({"entity_type":"extension_documents","entity_id":"x1","data":{"t":"a"}})",
         "SELECT extension_id || ' ' || record_type || ' ' || IFNULL(parent_id, 'NULL') || ' ' || sort_key || ' ' || "
         "data FROM extension_documents WHERE id = 'x1'",
         R"(unknown record NULL V {"t":"a","id":"x1"})"},
        {"extension record members",
         R"({"entity_type":"extension_documents","entity_id":"x2","server_seq":4,"version":2,"updated_at":9,)"
         R"("data":{"extension_id":"board","record_type":"card","parent_uid":"p","sort_key":"a0","title":"t"}})",
         "SELECT extension_id || ' ' || record_type || ' ' || parent_id || ' ' || sort_key || ' ' || data || ' ' || "
         "version || ' ' || server_seq || ' ' || updated_at || ' ' || deleted FROM extension_documents WHERE id = 'x2'",
         R"(board card p a0 {"id":"x2","title":"t"} 2 4 9 0)"},
        {"extension record members of the wrong type",
         R"({"entity_type":"extension_documents","entity_id":"x3","data":{"extension_id":1,"parent_uid":2,"sort_key":3}})",
         "SELECT extension_id || ' ' || IFNULL(parent_id, 'NULL') || ' ' || sort_key || ' ' || data FROM "
         "extension_documents WHERE id = 'x3'",
         R"(unknown NULL V {"id":"x3"})"},
        {"workspace record goes to the scope's row",
         R"({"entity_type":"workspaces","entity_id":"cloud-uid","server_seq":3,"data":{"name":"Home"}})",
         "SELECT id || ' ' || name || ' ' || server_seq FROM workspaces", "w Home 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Members of the wrong type do not fail a change; the column gets its default instead,
        // such as "unknown" for a numeric extension_id or V for a numeric sort key. The unusable
        // member is still taken out of data.
        EXPECT_EQ(apply("w", c.change), "Applied");
        EXPECT_EQ(one(c.probe), c.expected);
    }
}

// The order numbers rise with each step because a repeated or lower one would be skipped and the
// later checks would see the older row.
TEST_F(RemoteApply, LaterUpsertsUpdateTheRowAndClearTombstonesWhereTheTableSaysSo) {
    ASSERT_EQ(apply("w", R"({"entity_type":"collections","entity_id":"c1","server_seq":1,"data":{"a":1}})"), "Applied");
    ASSERT_EQ(apply("w", R"({"entity_type":"collections","entity_id":"c1","server_seq":2,"deleted":true})"), "Applied");
    ASSERT_EQ(apply("w", R"({"entity_type":"collections","entity_id":"c1","server_seq":3,"data":{"a":2}})"), "Applied");
    // An upsert after a tombstone brings a collection back: the flag returns to 0 and data is
    // replaced as a whole, not merged.
    EXPECT_EQ(one("SELECT deleted || ' ' || data FROM collections"), R"(0 {"a":2,"id":"c1"})");

    // variable scopes: conflict on (workspace, scope), the first id stays, the flag stays
    ASSERT_EQ(apply("w", R"({"entity_type":"variable_scopes","entity_id":"v1","server_seq":1,"data":{"scope":"env:a"}})"),
              "Applied");
    // Setting the flag by SQL leaves server_seq at 1, so the change numbered 2 is still newer and
    // its effect on the flag can be seen.
    exec("UPDATE variable_scopes SET deleted = 1");
    // The id v2 is new but the scope env:a is taken, so the existing row is updated: it keeps the
    // id v1 and the flag 1, and takes the variables and number 2. Code that looks for v2
    // afterwards will not find it.
    ASSERT_EQ(apply("w", R"({"entity_type":"variable_scopes","entity_id":"v2","server_seq":2,)"
                         R"("data":{"scope":"env:a","variables":[{"k":"v"}]}})"),
              "Applied");
    EXPECT_EQ(column("SELECT id || ' ' || data || ' ' || deleted || ' ' || server_seq FROM variable_scopes"),
              std::vector<std::string>{R"(v1 [{"k":"v"}] 1 2)"});

    // workspaces: the name is replaced, data and the flag stay; no string name writes nothing
    exec("INSERT INTO workspaces (id, name, data, updated_at, deleted) VALUES ('w', 'Old', '{\"keep\":1}', 1, 1)");
    // The entity id "u" is not used to find the row; the change lands on the row of the scope it
    // is applied in, here "w".
    ASSERT_EQ(apply("w", R"({"entity_type":"workspaces","entity_id":"u","server_seq":4,"data":{"name":"New"}})"),
              "Applied");
    // A name that is no string leaves the whole row alone, order number included, so server_seq
    // stays at 4 although the outcome is "Applied" for change 5.
    ASSERT_EQ(apply("w", R"({"entity_type":"workspaces","entity_id":"u","server_seq":5,"data":{"name":7}})"), "Applied");
    EXPECT_EQ(one("SELECT name || ' ' || data || ' ' || deleted || ' ' || server_seq FROM workspaces"),
              R"(New {"keep":1} 1 4)");
}

// Vault changes end up in vault_incoming, tombstones included, with the deleted flag kept as a
// column. No vault_items row is created or altered by applying them.
TEST_F(RemoteApply, VaultRowsAreStagedNeverWritten) {
    ASSERT_EQ(apply("vault:u", R"({"entity_type":"vault_records","entity_id":"i1","server_seq":8,"version":3,)"
                               R"("updated_at":55,"deleted":true,"data":{"payload":"sealed","vault_id":"v1"}})"),
              "Applied");
    // The defaults in one change: a payload that is no string is staged as empty text, a numeric
    // vault_id as NULL, a missing version as 1, a missing updated_at as 0 and a missing order
    // number as NULL.
    ASSERT_EQ(apply("vault:u", R"({"entity_type":"vault_records","entity_id":"i2","data":{"payload":5,"vault_id":6}})"),
              "Applied");
    // Only the payload string goes into the data column, not the JSON object around it. Sorting by
    // seq gives the order of staging, so i1 comes before i2.
    EXPECT_EQ(column("SELECT item_id || '|' || source || '|' || deleted || '|' || data || '|' || IFNULL(vault_id, 'NULL') "
                     "|| '|' || version || '|' || IFNULL(server_seq, 'NULL') || '|' || updated_at FROM vault_incoming "
                     "ORDER BY seq"),
              (std::vector<std::string>{"i1|pull|1|sealed|v1|3|8|55", "i2|pull|0||NULL|1|NULL|0"}));
    // received_at is set when the row is staged and is not copied from the change, whose
    // updated_at values are 55 and 0.
    EXPECT_GT(count("SELECT min(received_at) FROM vault_incoming"), 1600000000000);
    EXPECT_EQ(count("SELECT count(*) FROM vault_items"), 0);

    // stage_incoming only inserts: an ack row beside the pulled ones
    ASSERT_TRUE(remote::stage_incoming(conn, "i1", "ack", false, "x", std::nullopt, 4, 9, 60));
    EXPECT_EQ(count("SELECT count(*) FROM vault_incoming WHERE item_id = 'i1'"), 2);
    // "pull" and "ack" are accepted as sources; "push" is refused with an error, not stored as it
    // is.
    EXPECT_FALSE(remote::stage_incoming(conn, "i1", "push", false, "x", std::nullopt, 4, 9, 60));
}

// The watermark is the number up to which the scope counts as processed. If it moved past a
// deferred change, a later pull from that point would no longer bring the change and it would be
// lost.
TEST_F(RemoteApply, WatermarkStopsBeforeTheFirstDeferredChange) {
    exec(std::string(kCollection) + "103)");  // c1 already reflects 103
    queue("w", "collections", "c102");
    std::vector<RemoteChange> page = {
        change(R"({"entity_type":"collections","entity_id":"c101","server_seq":101})"),
        change(R"({"entity_type":"collections","entity_id":"c1","server_seq":102})"),   // skipped, passes
        change(R"({"entity_type":"collections","entity_id":"c102","server_seq":104})"), // deferred
        change(R"({"entity_type":"collections","entity_id":"c105","server_seq":105})"), // applied, not passed
    };
    // Traced from 100: 101 is applied and moves the mark to 101; 102 is skipped because c1 is at
    // 103, which still moves it to 102; 104 is deferred and holds it there. 105 is applied, but
    // the mark does not move again. It rests on the last change passed, 102, and not on 103, the
    // number just below the deferred one.
    auto fold = remote::fold_changes(conn, "w", 100, page);
    ASSERT_TRUE(fold) << fold.error();
    // Only changes that were written are listed, so the skipped c1 is left out although the
    // watermark passed it.
    EXPECT_EQ(fold->applied, (std::vector<std::string>{"c101", "c105"}));
    EXPECT_EQ(fold->watermark, 102);
    EXPECT_TRUE(fold->deferred);

    // a change without order number never moves it; an error stops the page where it is
    auto unnumbered = remote::fold_changes(conn, "w", 7, {change(R"({"entity_type":"collections","entity_id":"n"})")});
    // The start value 7 comes back as it was, so a page of unnumbered changes makes no progress
    // but does not set the mark back either.
    EXPECT_EQ(unnumbered->watermark, 7);
    // The second change fails after a good first one. The error of that change is returned as it
    // is and no sync_state row is written, so the scope keeps no watermark for a page that was not
    // finished.
    auto bad = remote::apply_pull_batch(
        conn, "w", 0,
        {change(R"({"entity_type":"collections","entity_id":"ok","server_seq":1})"),
         change(R"({"entity_type":"gadgets","entity_id":"g","server_seq":2})")});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "unknown entity type from wire: gadgets");
    EXPECT_EQ(count("SELECT count(*) FROM sync_state"), 0);
}

// A sort_key member is taken out of the object whatever its type, but only a string is used as the
// key; null gives V. Values that are not objects come back unchanged with V. Removal swaps the
// last member into the gap: from a, sort_key, b, c the result is a, c, b.
TEST(TakeSortKey, RemovesTheMemberAndFallsBackToV) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {R"({"sort_key":"a1","x":1})", "a1", R"({"x":1})"},
        {R"({"x":1,"sort_key":"a1","y":2})", "a1", R"({"x":1,"y":2})"},
        {R"({"a":1,"sort_key":"k","b":2,"c":3})", "k", R"({"a":1,"c":3,"b":2})"},
        {R"({"sort_key":null})", "V", R"({})"},
        {R"({"x":1})", "V", R"({"x":1})"},
        {R"("sort_key")", "V", R"("sort_key")"},
        {R"(null)", "V", R"(null)"},
    };
    for (const auto& [in, key, after] : cases) {
        Json v = J(in);
        EXPECT_EQ(remote::take_sort_key(v), key) << in;
        // The value is changed in place, and comparing the written text instead of the parsed
        // value makes the member order part of the check.
        EXPECT_EQ(*common::json::write_compact(v), after) << in;
    }
}

// The argument is a type name from the wire, not a table name, so vault_items is unknown although
// it is a table: the wire calls it vault_records. schema_nodes falls through as well, since
// without the record's kind it could be a folder or an item. Callers that must refuse unknown
// types need their own check, because this function returns collections for them.
TEST(ClientTableFor, MapsWireTypesAndRoutesTheRestToCollections) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"workspaces", "workspaces"},       {"collections", "collections"},
        {"requests", "requests"},           {"environments", "environments"},
        {"variable_scopes", "variable_scopes"}, {"schema_folders", "schema_folders"},
        {"schema_items", "schema_items"},   {"extension_documents", "extension_documents"},
        {"vault_records", "vault_items"},   {"schema_nodes", "collections"},
        {"vault_items", "collections"},     {"", "collections"},
    };
    for (const auto& [type, table] : cases) EXPECT_EQ(remote::client_table_for(type), table) << type;
}

// One queued op is probed with one part changed at a time. Ids are compared with case, so R1 does
// not match r1; a looser match would defer changes of unrelated records.
TEST_F(RemoteApply, PendingCheckIsExactOnScopeTypeAndId) {
    queue("w", "requests", "r1");
    EXPECT_TRUE(*remote::entity_has_pending(conn, "w", "requests", "r1"));
    EXPECT_FALSE(*remote::entity_has_pending(conn, "w", "requests", "R1"));
    EXPECT_FALSE(*remote::entity_has_pending(conn, "w", "collections", "r1"));
    EXPECT_FALSE(*remote::entity_has_pending(conn, "w2", "requests", "r1"));
}

TEST_F(RemoteApply, DatabaseErrorsAreTheDatabasesText) {
    // Dropping the table makes the statement fail inside the database, which is a failure that no
    // wire input can cause.
    exec("DROP TABLE environments");
    auto r = remote::apply_remote_change(conn, "w", change(R"({"entity_type":"environments","entity_id":"e"})"));
    ASSERT_FALSE(r.has_value());
    // The check searches within the message because the database may put other words around it;
    // the point is that its text reaches the caller.
    EXPECT_NE(r.error().find("no such table: environments"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace quorvy::sync::apply_testing
