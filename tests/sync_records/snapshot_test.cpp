// Snapshot write and assembly, the family diff, the wipes and the atomic
// rebuild, against a real account database.
#include "sync_records/support.hpp"

namespace quorvy::sync::records_testing {
namespace {

using Snapshot = StoreFixture;

// The shared document has rows for each family. It has no version, and its members are in another
// order than a load returns, so tests compare loads with the assembled form and not with this
// text.
const char* kDoc = R"({
  "workspaceName": "Main",
  "collections": [
    {"id": "c1", "name": "First", "requests": [{"id": "r1", "url": "a"}, {"id": "r2", "url": "b"}]},
    {"id": "c2", "name": "Second", "requests": [{"id": "r3", "url": "c"}]}
  ],
  "environments": [{"id": "e1", "name": "dev"}],
  "globalVariables": [{"k": "g", "v": 1}],
  "workspaceVariables": [{"k": "w", "v": 2}],
  "schemas": {"folders": [{"id": "f1"}], "items": [{"id": "i1", "folder": "f1"}]},
  "selectedEnvironmentId": "e1"
})";

TEST_F(Snapshot, SaveThenLoadGivesTheDocumentInMemberOrder) {
    save(J(kDoc));
    EXPECT_EQ(compact(load()),
              R"({"version":1,"workspaceName":"Main","collections":[{"id":"c1","name":"First","requests":[{"id":"r1","url":"a"},{"id":"r2","url":"b"}]},{"id":"c2","name":"Second","requests":[{"id":"r3","url":"c"}]}],"globalVariables":[{"k":"g","v":1}],"workspaceVariables":[{"k":"w","v":2}],"environments":[{"id":"e1","name":"dev"}],"selectedEnvironmentId":"e1","schemas":{"folders":[{"id":"f1"}],"items":[{"id":"i1","folder":"f1"}]}})");
    // Eleven ops, in the order in which the families are written: the workspace, collections
    // before requests, and folders before items. Requests are cut out of their collection's fields
    // and queued by themselves. The ids of the variable rows are built from the scope and the
    // workspace id. The selected environment has no op, and the base versions are NULL because the
    // rows are new.
    EXPECT_EQ(outbox(), (std::vector<std::string>{
                            R"(workspaces w upsert {"set":{"name":"Main"},"unset":[]} NULL)",
                            R"(collections c1 upsert {"set":{"id":"c1","name":"First"},"unset":[]} NULL)",
                            R"(collections c2 upsert {"set":{"id":"c2","name":"Second"},"unset":[]} NULL)",
                            R"(requests r1 upsert {"set":{"id":"r1","url":"a"},"unset":[]} NULL)",
                            R"(requests r2 upsert {"set":{"id":"r2","url":"b"},"unset":[]} NULL)",
                            R"(requests r3 upsert {"set":{"id":"r3","url":"c"},"unset":[]} NULL)",
                            R"(environments e1 upsert {"set":{"id":"e1","name":"dev"},"unset":[]} NULL)",
                            R"(variable_scopes vs-global-w upsert {"set":{"variables":[{"k":"g","v":1}]},"unset":[]} NULL)",
                            R"(variable_scopes vs-workspace-w upsert {"set":{"variables":[{"k":"w","v":2}]},"unset":[]} NULL)",
                            R"(schema_folders f1 upsert {"set":{"id":"f1"},"unset":[]} NULL)",
                            R"(schema_items i1 upsert {"set":{"id":"i1","folder":"f1"},"unset":[]} NULL)",
                        }));
}

TEST_F(Snapshot, SavingTheSameSnapshotTwiceWritesNothing) {
    save(J(kDoc));
    // The state is compared as a whole, so a raised version or an extra outbox row would show as
    // well as changed data.
    const auto before = everything();
    save(J(kDoc));
    // Member order inside items is not a change either.
    Json reordered = J(kDoc);
    reordered["collections"][0] = J(R"({"name":"First","id":"c1","requests":[{"url":"a","id":"r1"},{"id":"r2","url":"b"}]})");
    save(reordered);
    EXPECT_EQ(everything(), before);
}

TEST_F(Snapshot, EditQueuesOnlyTheChangedMembersWithTheOldVersion) {
    save(J(kDoc));
    // The ops of the first save are dropped, so the list below holds the edits alone.
    exec_clear_outbox();
    Json doc = J(kDoc);
    // This changes url and adds auth with a null value. The second save of the same document must
    // add no op.
    doc["collections"][0]["requests"][1] = J(R"({"id":"r2","url":"b2","auth":null})");
    save(doc);
    save(doc);
    // Leaving members out removes them, unlike setting them to null.
    doc["collections"][0]["requests"][1] = J(R"({"id":"r2"})");
    save(doc);
    // A null member appears under set, while members that are gone appear under unset. Each op
    // carries the version the row had before that edit, first 1 and then 2.
    EXPECT_EQ(outbox(), (std::vector<std::string>{
                            R"(requests r2 upsert {"set":{"url":"b2","auth":null},"unset":[]} 1)",
                            R"(requests r2 upsert {"set":{},"unset":["url","auth"]} 2)",
                        }));
    EXPECT_EQ(column("SELECT version FROM requests WHERE id = 'r2'"), std::vector<std::string>{"3"});
}

TEST_F(Snapshot, MoveRewritesOnlyTheMovedRowAndQueuesOneOp) {
    Json doc = J(R"({"environments":[]})");
    for (int i = 0; i < 10; ++i) doc["environments"].push_back(J(R"({"id":"e)" + std::to_string(i) + R"("})"));
    save(doc);
    // Read as base 62 digits in the order 0-9, A-Z, a-z, the keys are 5, 10, 15 and so on up to
    // 50. Ten items share 62 values with a gap at each end: 62 / 11, rounded down, is 5. Plain
    // byte order sorts them correctly.
    EXPECT_EQ(column("SELECT sort_key FROM environments ORDER BY sort_key"),
              (std::vector<std::string>{"5", "A", "F", "K", "P", "U", "Z", "e", "j", "o"}));
    exec_clear_outbox();
    // Sorted by id rather than by key, so the same index means the same environment before and
    // after the move.
    const auto before = column("SELECT id || ' ' || sort_key || ' ' || version FROM environments ORDER BY id");
    // Move e9 to the front.
    Json moved = J(R"({"environments":[{"id":"e9"}]})");
    for (int i = 0; i < 9; ++i) moved["environments"].push_back(doc["environments"][i]);
    save(moved);
    const auto after = column("SELECT id || ' ' || sort_key || ' ' || version FROM environments ORDER BY id");
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
    EXPECT_EQ(changed, 1);
    // The front item needs a key below 5, and halfway between 0 and 5 is 2. The row's version goes
    // from 1 to 2.
    EXPECT_EQ(after.back(), "e9 2 2");
    // The new key alone is queued; the push adds the row's sort key to it.
    EXPECT_EQ(outbox(), (std::vector<std::string>{R"(environments e9 upsert {"set":{},"unset":[]} 1)"}));
    EXPECT_EQ(compact(load()["environments"]), compact(moved["environments"]));

    // An eleventh item at the end keeps the stored keys.
    moved["environments"].push_back(J(R"({"id":"e10"})"));
    save(moved);
    // After the move the last key is j, which is 45. Halfway between 45 and 62, rounded down, is
    // 53, which is r.
    EXPECT_EQ(column("SELECT sort_key FROM environments WHERE id = 'e10'"), std::vector<std::string>{"r"});
    // The one row above version 1 is e9 from the move, so appending rewrote none of the others.
    EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE version > 1"), 1);
}

TEST_F(Snapshot, RemovedItemsAreTombstonedAndRevivedWithTheirOldId) {
    save(J(kDoc));
    exec_clear_outbox();
    Json doc = J(kDoc);
    // Index 1 is c2, whose request r3 disappears with it.
    doc["collections"].erase(1);
    save(doc);
    // Removing a collection queues a delete for its request too. Both carry base version 1.
    EXPECT_EQ(outbox(), (std::vector<std::string>{"collections c2 delete null 1", "requests r3 delete null 1"}));
    // The row is kept as a tombstone: deleted is 1 and the version is 2.
    EXPECT_EQ(column("SELECT deleted || version FROM requests WHERE id = 'r3'"), std::vector<std::string>{"12"});
    exec_clear_outbox();
    save(J(kDoc));
    // A revived row is queued like a new one, with its full fields and no base version, because
    // the delete ended its earlier history for the receiver.
    EXPECT_EQ(outbox(), (std::vector<std::string>{
                            R"(collections c2 upsert {"set":{"id":"c2","name":"Second"},"unset":[]} NULL)",
                            R"(requests r3 upsert {"set":{"id":"r3","url":"c"},"unset":[]} NULL)",
                        }));
    // Deleted is 0 again, and the version goes on to 3 instead of starting over.
    EXPECT_EQ(column("SELECT deleted || version FROM requests WHERE id = 'r3'"), std::vector<std::string>{"03"});
}

TEST_F(Snapshot, RequestMovedBetweenCollectionsIsUpdatedInPlace) {
    save(J(kDoc));
    exec_clear_outbox();
    Json doc = J(kDoc);
    // The copy has to come before the erase, which moves r2 into index 0.
    doc["collections"][1]["requests"].push_back(doc["collections"][0]["requests"][0]);
    doc["collections"][0]["requests"].erase(0);
    save(doc);
    // The same row now points to c2, is still live and is at version 2. A delete followed by an
    // insert would have left other traces.
    EXPECT_EQ(column("SELECT collection_id || ' ' || deleted || ' ' || version FROM requests WHERE id = 'r1'"),
              std::vector<std::string>{"c2 0 2"});
    // The collection is a column and not part of the request's data, so both halves of the diff
    // are empty. The op is queued all the same.
    EXPECT_EQ(outbox(), std::vector<std::string>{R"(requests r1 upsert {"set":{},"unset":[]} 1)"});
}

TEST_F(Snapshot, SkipEmptyArraysRules) {
    struct Case {
        const char* second;
        bool skip;
        std::int64_t live_collections, live_requests, live_folders, live_items;
        const char* global;
    };
    // A family that is absent from the snapshot is left alone, and an empty array clears it unless
    // skip is set. The schemas member covers two families: if it holds items alone, the folders
    // count as empty and are removed. Null variables are stored as null without skip and ignored
    // with it.
    const Case cases[] = {
        {R"({"collections":[]})", false, 0, 0, 1, 1, R"([{"k":"g","v":1}])"},
        {R"({"collections":[]})", true, 2, 3, 1, 1, R"([{"k":"g","v":1}])"},
        {R"({})", false, 2, 3, 1, 1, R"([{"k":"g","v":1}])"},
        {R"({"schemas":{"items":[{"id":"i1","folder":"f1"}]}})", false, 2, 3, 0, 1, R"([{"k":"g","v":1}])"},
        {R"({"schemas":{}})", true, 2, 3, 1, 1, R"([{"k":"g","v":1}])"},
        {R"({"schemas":{"items":[]}})", false, 2, 3, 0, 0, R"([{"k":"g","v":1}])"},
        {R"({"globalVariables":[]})", false, 2, 3, 1, 1, "[]"},
        {R"({"globalVariables":[]})", true, 2, 3, 1, 1, R"([{"k":"g","v":1}])"},
        {R"({"globalVariables":null})", false, 2, 3, 1, 1, "null"},
        {R"({"globalVariables":null})", true, 2, 3, 1, 1, R"([{"k":"g","v":1}])"},
        {R"({"environments":[]})", true, 2, 3, 1, 1, R"([{"k":"g","v":1}])"},
    };
    for (const auto& c : cases) {
        // Starting each case from an empty workspace keeps tombstones and versions of the previous
        // case out of the counts.
        ASSERT_TRUE(store::wipe_workspace_rows(conn, "w", true));
        save(J(kDoc));
        save(J(c.second), c.skip);
        EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE workspace_id='w' AND deleted=0"), c.live_collections) << c.second;
        EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE workspace_id='w' AND deleted=0"), c.live_requests) << c.second;
        EXPECT_EQ(count("SELECT COUNT(*) FROM schema_folders WHERE deleted=0"), c.live_folders) << c.second;
        EXPECT_EQ(count("SELECT COUNT(*) FROM schema_items WHERE deleted=0"), c.live_items) << c.second;
        EXPECT_EQ(column("SELECT data FROM variable_scopes WHERE scope='global'"), std::vector<std::string>{c.global})
            << c.second;
    }
}

TEST_F(Snapshot, WorkspaceRowVariablesAndSelectedEnvironment) {
    // Without a name there is no workspace row, and an empty variable list does not create a row
    // by itself.
    save(J(R"({"collections":[],"globalVariables":[]})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM variable_scopes"), 0);
    save(J(R"({"workspaceName":"A","selectedEnvironmentId":7})"));
    // A null selection leaves the stored preference alone, so the 7 from the save before is still
    // there.
    save(J(R"({"selectedEnvironmentId":null})"));
    EXPECT_EQ(column("SELECT value FROM device_prefs WHERE key='selectedEnvironmentId'"), std::vector<std::string>{"7"});
    // The tombstone is set by hand to see how a save treats a deleted workspace row.
    ASSERT_TRUE(conn.exec("UPDATE workspaces SET deleted = 1"));
    exec_clear_outbox();
    save(J(R"({"workspaceName":"B"})"));
    // The name becomes B and the version 2, but deleted stays 1: saving a name does not revive the
    // row.
    EXPECT_EQ(column("SELECT name || deleted || version FROM workspaces"), std::vector<std::string>{"B12"});
    EXPECT_EQ(outbox(), std::vector<std::string>{R"(workspaces w upsert {"set":{"name":"B"},"unset":[]} 1)"});
    // A load still returns the name from the deleted row.
    EXPECT_EQ(load()["workspaceName"], "B");
}

TEST_F(Snapshot, GeneratedIdsReachTheStoreAndAgainMeansNew) {
    save(J(R"({"environments":[{"name":"x"}]})"));
    const Json first = load()["environments"][0];
    ASSERT_TRUE(first["id"].is_string());
    // The generated id was added behind the existing members, so name stays first.
    EXPECT_EQ(first.begin().key(), "name");
    // The caller did not keep the generated id, so this item cannot be matched with the stored
    // one. The old row becomes a tombstone and the same content gets a new id.
    save(J(R"({"environments":[{"name":"x"}]})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE deleted = 1"), 1);
    EXPECT_NE(load()["environments"][0]["id"], first["id"]);
}

TEST_F(Snapshot, AnIdOfAnotherWorkspaceNeverRewritesThatWorkspace) {
    // The other workspace is saved first and so owns the ids of the document.
    save(J(kDoc), false, true, nullptr, "other");
    const auto other_before = column("SELECT id || data || version FROM collections WHERE workspace_id = 'other' ORDER BY id");
    save(J(kDoc));
    EXPECT_EQ(column("SELECT id || data || version FROM collections WHERE workspace_id = 'other' ORDER BY id"),
              other_before);
    const Json mine = load();
    ASSERT_EQ(mine["collections"].size(), 2u);
    // c1 is taken, so this workspace's collection receives another id while its content stays the
    // same.
    EXPECT_NE(mine["collections"][0]["id"], "c1");
    EXPECT_EQ(mine["collections"][0]["name"], "First");
    // The requests followed their collection to its new id.
    EXPECT_EQ(mine["collections"][0]["requests"].size(), 2u);
    EXPECT_EQ(compact(load("other")["collections"]), compact(J(kDoc)["collections"]));
}

TEST_F(Snapshot, AFailedSaveLeavesRowsAndOutboxAsBefore) {
    save(J(kDoc));
    const auto before = everything();
    // The trigger makes the insert of r4 fail. The workspace name and the collections are written
    // before the requests, so the save has already changed something by then and has to roll it
    // back.
    ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER fail_r4 BEFORE INSERT ON requests WHEN NEW.id = 'r4' "
                          "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    Json doc = J(kDoc);
    doc["workspaceName"] = "Renamed";
    doc["collections"][1]["requests"].push_back(J(R"({"id":"r4"})"));
    auto r = store::write_snapshot(conn, "w", doc, false, true);
    ASSERT_FALSE(r.has_value());
    // The error names the table and the step, followed by the message from the database.
    EXPECT_EQ(r.error(), "requests insert failed: injected");
    EXPECT_EQ(everything(), before);
}

TEST_F(Snapshot, AssemblyEdgeCases) {
    // A workspace without any rows loads as a complete, empty document and not as an error.
    EXPECT_EQ(compact(load("none")),
              R"({"version":1,"workspaceName":"","collections":[],"globalVariables":[],"workspaceVariables":[],"environments":[],"selectedEnvironmentId":"","schemas":{"folders":[],"items":[]}})");
    // The rows are inserted directly, because a save would not produce data like this.
    ASSERT_TRUE(conn.exec(
        "INSERT INTO collections (id, workspace_id, data, sort_key, updated_at) VALUES "
        "('a', 'x', '{\"requests\":5,\"id\":7}', 'a', 0), ('b', 'x', 'not json', 'b', 0), "
        "('c', 'x', '{\"id\":7}', 'c', 0), ('d', 'x', '{\"name\":\"noid\"}', 'd', 0);"
        "INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at) VALUES "
        "('r1', 'x', '7', '{\"n\":1}', 'a', 0), ('r2', 'x', '', '{\"n\":2}', 'a', 0), "
        "('r3', 'x', 'gone', '{\"n\":3}', 'a', 0);"
        "INSERT INTO variable_scopes (id, workspace_id, scope, data, updated_at, deleted) VALUES "
        "('g', 'x', 'global', '[1]', 0, 1), ('v', 'x', 'workspace', 'bad', 0, 0)"));
    // Requests are matched with the id inside the collection's data, not with the row id: r1 names
    // 7 and goes to the first collection with that id, so the second one gets an empty list. The
    // value 5 is replaced where it stood, before id. Data that does not parse becomes null. A
    // collection without an id takes the requests with an empty collection_id, which is r2. r3
    // names no known collection and is left out. The deleted global row counts as no variables.
    EXPECT_EQ(compact(load("x")),
              R"({"version":1,"workspaceName":"","collections":[{"requests":[{"n":1}],"id":7},null,{"id":7,"requests":[]},{"name":"noid","requests":[{"n":2}]}],"globalVariables":[],"workspaceVariables":null,"environments":[],"selectedEnvironmentId":"","schemas":{"folders":[],"items":[]}})");
}

TEST_F(Snapshot, WipesAndTheAtomicRebuild) {
    save(J(kDoc));
    save(J(kDoc), false, true, nullptr, "other");
    // One row in each of the tables that are not built from a snapshot, to see which of them a
    // rebuild or a wipe touches.
    ASSERT_TRUE(conn.exec(
        "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at, server_seq) "
        "VALUES ('x1', 'w', 'ext', 't', 0, 9);"
        "INSERT INTO sync_state (workspace_id, target) VALUES ('w', 'cloud');"
        "INSERT INTO workspace_migrations VALUES ('w', 1, 5);"
        "INSERT INTO scope_takeover_stash VALUES ('w', 'e', 1, '{}', 0);"));
    const auto other = column("SELECT data || version FROM collections WHERE workspace_id = 'other'");

    // Rebuild: family rows fresh at version 1, outbox empty, bookkeeping kept.
    Json doc = J(kDoc);
    doc["environments"] = J(R"([{"id":"e2"}])");
    // This queues a local rename, which the rebuild must drop along with the older ops.
    ASSERT_TRUE(store::write_snapshot(conn, "w", J(R"({"workspaceName":"Edited"})"), false, true));
    ASSERT_TRUE(store::rebuild_from_snapshot(conn, "w", doc));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'w'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE workspace_id = 'w' AND (version <> 1 OR server_seq IS NOT NULL)"), 0);
    // The count includes tombstones. e1 was really removed, and e2 is the one row left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE workspace_id = 'w'"), 1);
    // The document itself is kept, but its server_seq is cleared.
    EXPECT_EQ(column("SELECT IFNULL(server_seq, 'NULL') FROM extension_documents"), std::vector<std::string>{"NULL"});
    // One row each from sync_state, workspace_migrations and scope_takeover_stash, plus the
    // selected environment of w. The preferences need the filter because the other workspace has
    // one as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state") + count("SELECT COUNT(*) FROM workspace_migrations") +
                  count("SELECT COUNT(*) FROM scope_takeover_stash") + count("SELECT COUNT(*) FROM device_prefs WHERE workspace_id = 'w'"),
              4);

    // A rebuild that fails half way leaves the workspace and its outbox as they were.
    ASSERT_TRUE(store::write_snapshot(conn, "w", J(R"({"workspaceName":"Pending"})"), false, true));
    const auto before = everything();
    // Environments come after collections and requests, so the rebuild has already removed and
    // rewritten rows when it fails. The comparison below therefore covers the deletes as well as
    // the inserts.
    ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER fail_env BEFORE INSERT ON environments "
                          "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    auto failed = store::rebuild_from_snapshot(conn, "w", J(kDoc));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "environments insert failed: injected");
    EXPECT_EQ(everything(), before);
    ASSERT_TRUE(conn.exec("DROP TRIGGER fail_env"));

    // The full wipe removes everything of the workspace and nothing else.
    ASSERT_TRUE(store::wipe_workspace_rows(conn, "w", true));
    // After the wipe the workspace cannot be told from one that never existed.
    EXPECT_EQ(compact(load()), compact(load("none")));
    for (std::string t : {"outbox", "extension_documents", "sync_state", "device_prefs", "workspace_migrations",
                          "scope_takeover_stash", "requests", "variable_scopes"})
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + t + " WHERE workspace_id = 'w'"), 0) << t;
    EXPECT_EQ(column("SELECT data || version FROM collections WHERE workspace_id = 'other'"), other);
    // Wiping a workspace that has no rows succeeds.
    EXPECT_TRUE(store::wipe_workspace_rows(conn, "never", true).has_value());
}

}  // namespace
}  // namespace quorvy::sync::records_testing
