// The local-only summary shown before sign-out.
#include "support.hpp"

namespace quorvy::sync::testing {
namespace {

class Summary : public ::testing::Test {
protected:
    // Writes the rows through a connection of its own; each test then opens the file again or
    // works without a connection.
    void SetUp() override {
        fs::create_directories(path.parent_path());
        auto conn = open_ok(path);
        // The device: rows are one live board, one deleted board, one document and one task, which
        // give the three device counts of 1. b2 and c2 are marked deleted and must not be counted.
        exec(conn,
             "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, deleted, updated_at) VALUES"
             " ('b1', 'device:d1', 'x', 'board', 0, 1), ('b2', 'device:d1', 'x', 'board', 1, 1),"
             " ('d1', 'device:d2', 'x', 'document', 0, 1), ('o1', 'device:d2', 'x', 'task', 0, 1),"
             " ('p1', 'personal:local', 'x', 'task', 0, 1), ('w1', 'ws-1', 'x', 'task', 0, 1);"
             "INSERT INTO workspaces (id, name, updated_at) VALUES ('ws-1', '   ', 1), ('ws-3', ' Three ', 1);"
             "INSERT INTO collections (id, workspace_id, data, deleted, updated_at) VALUES"
             " ('c1', 'ws-3', '{}', 0, 1), ('c2', 'ws-3', '{}', 1, 1);"
             "INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) VALUES ('r1', 'ws-3', 'c1', '{}', 1);"
             "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES"
             " ('personal:local', 't', '1', 'upsert', '{}', 1), ('ws-1', 't', '2', 'upsert', '{}', 1),"
             " ('ws-3', 't', '3', 'delete', '{}', 1), ('ws-3', 't', '4', 'delete', '{}', 1),"
             " ('team:t1', 't', '5', 'upsert', '{}', 1), ('vault:u1', 't', '6', 'upsert', '{}', 1);"
             "INSERT INTO outbox_parked (seq, workspace_id, entity_type, entity_id, op, fields, created_at, parked_at,"
             " http_status, reason) VALUES (90, 'ws-1', 't', '7', 'upsert', '{}', 1, 1, 403, '403: no'),"
             " (91, 'ws-9', 't', '8', 'upsert', '{}', 1, 1, 422, '422: bad'),"
             " (92, 'vault:u1', 't', '9', 'upsert', '{}', 1, 1, 404, '404: gone');");
    }
    TempDir dir;
    // Built from dir, so dir has to stay declared first: members are initialized in the order of
    // their declaration.
    fs::path path = dir.path() / "users/u1/quorvy.db";
};

TEST_F(Summary, CountsWhatOnlyThisDeviceHolds) {
    SyncDb db(OpenDb{path, DbTarget::user("u1"), open_ok(path)});
    auto summary = account_local_only_summary(db, "u1");
    ASSERT_TRUE(summary.has_value()) << summary.error();
    // Of the six outbox rows, vault:u1 is left out, which gives 5 unsynced changes; the three
    // parked rows give 1 refused. Scopes come sorted by id, and neither ws-9 nor vault:u1 is among
    // them. A name of only spaces becomes null, but " Three " keeps its spaces. ws-3 counts one
    // collection, as c2 is deleted, and its two queued deletes count as changes.
    EXPECT_EQ(summary->dump(),
              R"({"deviceBoards":1,"deviceDocuments":1,"deviceOther":1,"unsyncedChanges":5,"refusedChanges":1,)"
              R"("keptScopes":[)"
              R"({"scopeId":"personal:local","kind":"personal","name":null,"collections":0,"requests":0,"environments":0,"records":1,"queuedChanges":1},)"
              R"({"scopeId":"team:t1","kind":"team","name":null,"collections":0,"requests":0,"environments":0,"records":0,"queuedChanges":1},)"
              R"({"scopeId":"ws-1","kind":"workspace","name":null,"collections":0,"requests":0,"environments":0,"records":1,"queuedChanges":1},)"
              R"({"scopeId":"ws-3","kind":"workspace","name":" Three ","collections":1,"requests":1,"environments":0,"records":0,"queuedChanges":2}],)"
              R"("databaseKeptWhole":false})");
}

TEST_F(Summary, MissingTablesCountAsZero) {
    auto conn = open_ok(path);
    // The workspaces, collections and requests stay. ws-3 still has its collection and request,
    // yet keptScopes comes out empty, so that content alone does not list a scope here.
    exec(conn, "DROP TABLE outbox_parked; DROP TABLE outbox; DROP TABLE extension_documents;");
    // Called on the connection directly, without SyncDb, so no owner is checked.
    auto summary = signout::local_only_summary(conn);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(signout::to_json(*summary).dump(),
              R"({"deviceBoards":0,"deviceDocuments":0,"deviceOther":0,"unsyncedChanges":0,"refusedChanges":0,"keptScopes":[],"databaseKeptWhole":false})");
}

TEST_F(Summary, RefusesOtherAccountsAndAnswersWholeForAnEncryptedFile) {
    // The empty id gets its own message although the owner would not match either, so the id is
    // checked before the owner.
    SyncDb local(OpenDb{dir.path() / "l.db", DbTarget::local(), open_ok(dir.path() / "l.db")});
    EXPECT_EQ(account_local_only_summary(local, "u1").error(), "the open database belongs to another account");
    EXPECT_EQ(account_local_only_summary(local, "").error(), "account_local_only_summary requires an account id");
    // This database has the wrong owner and no connection. The owner error is the answer, so
    // ownership is checked before the connection.
    SyncDb other(OpenDb{path, DbTarget::user("u2"), {}});
    EXPECT_EQ(account_local_only_summary(other, "u1").error(), "the open database belongs to another account");
    SyncDb none;
    EXPECT_EQ(account_local_only_summary(none, "u1").error(), kUnavailable);

    // With a sidecar present and no connection the rows cannot be read, so the answer is all zeros
    // with databaseKeptWhole set, and not an error.
    write_file(crypto::sidecar_path(path), "{}");
    SyncDb locked(OpenDb{path, DbTarget::user("u1"), {}});
    EXPECT_EQ(account_local_only_summary(locked, "u1")->dump(),
              R"({"deviceBoards":0,"deviceDocuments":0,"deviceOther":0,"unsyncedChanges":0,"refusedChanges":0,"keptScopes":[],"databaseKeptWhole":true})");
    // The same SyncDb now answers with an error, so the sidecar is looked up on each call and not
    // remembered from construction.
    fs::remove(crypto::sidecar_path(path));
    EXPECT_EQ(account_local_only_summary(locked, "u1").error(), kUnavailableOrLocked);
}

}  // namespace
}  // namespace quorvy::sync::testing
