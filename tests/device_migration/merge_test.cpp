// Merging the signed-out rows into an account that already holds data.
#include <set>

#include "device_migration/support.hpp"

namespace quorvy::device_migration::testing {
namespace {

// Starts each test with u1 signed in, one workspace and one collection on the account side, and
// the populated signed-out file beside it. Both sides own a collection c1, so a full merge reports
// exactly one re-keyed collision.
class MergeTest : public HandoffFixture {
protected:
    // The base SetUp comes first because it fills root and local_path, which sign_in and local()
    // build on. The account must be open before its rows are inserted. The signed-out connection
    // is local to this method and closes when it returns.
    void SetUp() override {
        HandoffFixture::SetUp();
        sign_in("u1");
        sql("INSERT INTO workspaces (id, name, updated_at) VALUES ('a1', 'Mine', 50)");
        // Same id as a signed-out collection: a collision that must be re-keyed.
        sql("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c1', 'a1', '{}', 51)");
        auto l = local();
        populate_local(l);
    }

    // The account-side id of a signed-out row, from the account's ledger.
    std::string adopted(const std::string& table, const std::string& id) {
        auto v = column("SELECT value FROM device_prefs WHERE workspace_id = 'personal:u1' AND key = '" +
                        adoption_pref_key(table, id) + "'");
        return v.empty() ? "<none>" : v.front();
    }
};

TEST_F(MergeTest, AcceptMergesEveryRowUnderNewIdsAndReports) {
    // One less than the ten live signed-out rows: c1 has an id the account already holds and is
    // left out of this count. The merge still takes it, under a new id.
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"Offered","local_only_count":9})");
    // Eight workspace rows are w1, w2, c1, r1, e1, v1, f1 and s1, with the tombstone included.
    // Three documents are d1, d1::body and d2.
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())),
              R"({"workspace_rows_merged":8,"personal_docs_merged":3,"id_collisions_rekeyed":1,)"
              R"("vault_left_orphaned_in_local":false})");

    const std::string w1 = adopted("workspaces", "w1"), c1 = adopted("collections", "c1"),
                      d1 = adopted("extension_documents", "d1");
    EXPECT_NE(c1, "c1");
    // A companion record does not get an id of its own making. Its new id is the owner's new id
    // with the same "::body" ending, so the pair still belongs together by name.
    EXPECT_EQ(adopted("extension_documents", "d1::body"), d1 + "::body");
    // The account's own rows are untouched.
    EXPECT_EQ(column("SELECT workspace_id || '|' || data FROM collections WHERE id = 'c1'"),
              std::vector<std::string>{"a1|{}"});
    // References and ids inside data follow the re-key; other text stays.
    EXPECT_EQ(column("SELECT workspace_id || '|' || collection_id || '|' || data || '|' || version || '|' || "
                     "IFNULL(server_seq, '-') FROM requests WHERE id = '" + adopted("requests", "r1") + "'"),
              std::vector<std::string>{w1 + "|" + c1 + R"(|{"collection":")" + c1 + R"(","url":"c1/x"}|1|-)"});
    // This data names no re-keyed id, so it arrives byte for byte, odd spaces included, and is not
    // written out again by a JSON serializer.
    EXPECT_EQ(column("SELECT data FROM collections WHERE id = '" + c1 + "'"),
              std::vector<std::string>{R"({ "name" : "API" })"});
    // No signed-out workspace has the id other-ws, so there is nothing to map it to and it is kept
    // as it stands.
    EXPECT_EQ(column("SELECT workspace_id FROM schema_items WHERE id = '" + adopted("schema_items", "s1") + "'"),
              std::vector<std::string>{"other-ws"});
    // The scope personal:local turns into the account's own personal:u1, and both the parent id
    // and the scope_id inside the data follow d1 to its new id. The owner sorts before its
    // companion because its id is a prefix of the other.
    EXPECT_EQ(column("SELECT workspace_id || '|' || IFNULL(parent_id, '-') || '|' || data FROM extension_documents "
                     "WHERE id IN ('" + d1 + "', '" + d1 + "::body') ORDER BY id"),
              (std::vector<std::string>{"personal:u1|-|{\"scope_id\":\"" + d1 + "\",\"title\":\"Notes\"}",
                                        "personal:u1|" + d1 + "|{\"text\":\"hi\"}"}));
    // The parent of d2 is the blob X'07', not text. It cannot name a record and arrives as NULL.
    EXPECT_EQ(column("SELECT IFNULL(parent_id, '-') FROM extension_documents WHERE id = '" +
                     adopted("extension_documents", "d2") + "'"),
              std::vector<std::string>{"-"});

    // One upload per live row; the tombstone w2 is not pushed as a live record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE op = 'upsert' AND base_version IS NULL"), 10);
    // The ledger has eleven entries but the outbox only ten uploads; w2 accounts for the
    // difference.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = '" + adopted("workspaces", "w2") + "'"), 0);
    // A workspace is uploaded under its own new id as the scope. Only the name is in the field
    // set; its data column, which held "home", is not part of the upload.
    EXPECT_EQ(column("SELECT workspace_id || '|' || fields FROM outbox WHERE entity_id = '" + w1 + "'"),
              std::vector<std::string>{w1 + R"(|{"set":{"name":"Local"},"unset":[]})"});
    // The data of a variable scope is a JSON array, which has no member names to spread, so it
    // travels whole under "variables" next to the scope column.
    EXPECT_EQ(column("SELECT fields FROM outbox WHERE entity_id = '" + adopted("variable_scopes", "v1") + "'"),
              std::vector<std::string>{R"({"set":{"variables":[{"k":"a"}],"scope":"global"},"unset":[]})"});
    // The data of a document is an object, so its members are laid out directly in "set", followed
    // by the row's columns. The parent is sent as parent_uid and already carries the new id.
    EXPECT_EQ(column("SELECT workspace_id || '|' || fields FROM outbox WHERE entity_id = '" + d1 + "::body'"),
              std::vector<std::string>{"personal:u1|" + std::string(R"({"set":{"text":"hi","extension_id":"docs",)") +
                                       R"("record_type":"body","parent_uid":")" + d1 + R"(","sort_key":"b1"},"unset":[]})"});

    // Both ledgers record the adoption; the signed-out file stays; no marker.
    auto l = local();
    // Eleven is 8 workspace rows plus 3 documents. The tombstone is recorded too, so a later
    // hand-off does not take it again.
    EXPECT_EQ(rows(l, "SELECT COUNT(*) FROM device_prefs WHERE key LIKE 'local_handoff_adopted:%'"),
              std::vector<std::string>{"11"});
    EXPECT_TRUE(fs::exists(local_path));
    EXPECT_FALSE(fs::exists(root / "users/u1" / kMarkerName));
    // The backup holds the account as it was, private to the user.
    const fs::path backups = root / "backups/u1/local-handoff";
    std::vector<fs::path> kept{fs::directory_iterator(backups), fs::directory_iterator()};
    // One accept leaves one backup folder; the assertion also guards the kept[0] reads below.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("pre-merge-"));
    EXPECT_EQ(mode_of(kept[0]), 0700);
    EXPECT_EQ(mode_of(backups), 0700);
    EXPECT_TRUE(fs::exists(kept[0] / "quorvy.db"));

    // A second hand-off plans nothing.
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"NothingToOffer"})");
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())),
              R"({"workspace_rows_merged":0,"personal_docs_merged":0,"id_collisions_rekeyed":0,)"
              R"("vault_left_orphaned_in_local":false})");
    // The rows of the first hand-off sit under new ids, so a repeated merge would show up here as
    // a second copy of r1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM requests"), 1);
}

// Each merge writes its ledger into both databases. The ids cannot replace it: r1 lives in the
// account under a new id, so without an entry on either side it would look like a row never taken.
TEST_F(MergeTest, SecondMergeAfterTheAccountLostItsLedgerStillPlansNothing) {
    ok("local_handoff_accept", Json::object());
    // The signed-out copy of the ledger alone keeps the rows from coming back.
    sql("DELETE FROM device_prefs");
    auto report = merge_into(account_path("u1"), local_path, "u1");
    ASSERT_TRUE(report.has_value()) << report.error();
    // A default MergeReport has all counts at zero and no orphaned vault, so equality means that
    // no row was planned.
    EXPECT_EQ(*report, MergeReport{});
}

TEST_F(MergeTest, VerificationPassesAndATamperedCopyFailsWithItsColumn) {
    // The snapshot has to be taken before the merge. It records which ids the account held by
    // then, and verify_merge needs it to tell the account's own rows from the adopted ones.
    auto snap = snapshot_pre_merge_ids(account_path("u1"), local_path, "u1");
    ASSERT_TRUE(snap.has_value()) << snap.error();
    auto report = merge_into(account_path("u1"), local_path, "u1");
    ASSERT_TRUE(report.has_value()) << report.error();
    auto verified = verify_merge(account_path("u1"), local_path, *snap, "u1");
    ASSERT_TRUE(verified.has_value()) << verified.error();

    // An empty error marks a change that verification must tolerate.
    struct Case {
        std::string tamper;
        std::string error;
    };
    const std::string r1 = adopted("requests", "r1");
    // The first two changes pass: version and server_seq are not compared, and JSON is compared by
    // content, so extra spaces do not matter. The fourth puts the old id c1 back into the data;
    // that equals the signed-out text but fails, because the expected value is the text after the
    // re-key. The last removes the account's own c1, which only the snapshot can reveal.
    const std::vector<Case> cases = {
        {"UPDATE requests SET version = 9, server_seq = 4 WHERE id = '" + r1 + "'", ""},
        {"UPDATE collections SET data = '{\"name\":   \"API\"}' WHERE id = '" + adopted("collections", "c1") + "'", ""},
        {"UPDATE requests SET sort_key = 'zz' WHERE id = '" + r1 + "'",
         "verify_merge: adopted requests row r1 differs from local's copy by more than the re-key (column sort_key)"},
        {"UPDATE requests SET data = '{\"collection\":\"c1\",\"url\":\"c1/x\"}' WHERE id = '" + r1 + "'",
         "verify_merge: adopted requests row r1 differs from local's copy by more than the re-key (column data)"},
        {"DELETE FROM requests WHERE id = '" + r1 + "'",
         "verify_merge: adopted requests row r1 is missing from the destination under its new id " + r1 +
             ": Query returned no rows"},
        {"DELETE FROM collections WHERE id = 'c1'",
         "verify_merge: pre-existing destination row c1 in collections vanished during merge"},
    };
    const fs::path scratch = root / "scratch.db";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tamper);
        // VACUUM INTO refuses a target that already has content, so the copy of the previous case
        // must go first. A fresh copy for each case also keeps one change from hiding the next.
        fs::remove(scratch);
        sql("VACUUM INTO '" + scratch.string() + "'");
        {
            // The block closes this connection before verify_merge opens the same file.
            auto copy = sync::open_raw(scratch);
            ASSERT_TRUE(copy.has_value());
            run(*copy, c.tamper);
        }
        auto r = verify_merge(scratch, local_path, *snap, "u1");
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << r.error();
        else
            EXPECT_EQ(r.has_value() ? std::string("passed") : r.error(), c.error);
    }
    // A signed-out row that nobody adopted would have been dropped.
    auto l = local();
    // Verification also runs from the signed-out side: a row there must be in the ledger or have
    // been held before the merge. The row e2 is added after the merge and is neither, so it is
    // reported by table and id.
    run(l, "INSERT INTO environments (id, workspace_id, data, updated_at) VALUES ('e2', 'w1', '{}', 1)");
    auto r = verify_merge(account_path("u1"), local_path, *snap, "u1");
    EXPECT_EQ(r.has_value() ? std::string("passed") : r.error(),
              "verify_merge: local's environments row e2 was neither adopted by this merge nor already held \u2014 it "
              "would have been silently dropped");
}

TEST_F(MergeTest, FailedMergeKeepsItsBackupRemovesTheMarkerAndChangesNothing) {
    // The trigger makes SQLite reject the insert of r1, so the merge fails while it is writing and
    // not during its planning.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON requests BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    const std::string e = err("local_handoff_accept", Json::object());
    EXPECT_TRUE(e.starts_with("migrate failed (backup kept at \"" + (root / "backups/u1/local-handoff").string() +
                              "/pre-merge-"))
        << e;
    // The backup folder's name ends in a part the test cannot know, so the message is checked from
    // both ends. The tail shows that the cause from SQLite is passed through with the step and
    // table that failed.
    EXPECT_TRUE(e.ends_with("\"): merge_into: requests insert failed: refused by test")) << e;
    EXPECT_FALSE(fs::exists(root / "users/u1" / kMarkerName));
    std::vector<fs::path> kept{fs::directory_iterator(root / "backups/u1/local-handoff"), fs::directory_iterator()};
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::exists(kept[0] / "quorvy.db"));
    EXPECT_EQ(mode_of(kept[0]), 0700);
    // Only a1 is left, with an empty outbox and no ledger entries: the rows, their uploads and the
    // ledger stand or fall together.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_prefs"), 0);
    // Nothing was taken, so it is still offered.
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"Offered","local_only_count":9})");
}

TEST_F(MergeTest, ClaimedWorkspaceAndEarlierAdoptionsAreSkippedButReferencedByTheirAdoptedIds) {
    // The claim says that w1 already lives in the account as a1. It covers w1 and the rows whose
    // workspace_id is w1, so none of them is merged again.
    ok("local_handoff_note_js_adoption", args({{"localWorkspaceId", "w1"}, {"adoptedAs", "a1"}}));
    auto l = local();
    // Written to the signed-out file only, which is enough for d1 to count as taken.
    run(l, "INSERT INTO device_prefs VALUES ('personal:u1', 'local_handoff_adopted:extension_documents:d1', 'D1')");
    // Ledger rows of other accounts, of other letter case, or without a table are not read.
    run(l, "INSERT INTO device_prefs VALUES ('personal:u9', 'local_handoff_adopted:schema_items:s1', 'x'), "
           "('personal:u1', 'LOCAL_HANDOFF_ADOPTED:schema_items:s1', 'x'), "
           "('personal:u1', 'local_handoff_adopted:schema_items', 'x')");
    // w1's rows (w1, c1, r1, e1, v1, f1) are claimed; d1 was adopted; s1 (other-ws), w2, d1::body and d2 remain.
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"Offered","local_only_count":3})");
    // The two workspace rows are w2 and s1, the two documents d1::body and d2. No collision is
    // reported because c1, the one id held by both sides, belongs to the claimed workspace and is
    // not merged.
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())),
              R"({"workspace_rows_merged":2,"personal_docs_merged":2,"id_collisions_rekeyed":0,)"
              R"("vault_left_orphaned_in_local":false})");
    // The companion is merged now although its owner went earlier, so its id must be built on the
    // recorded D1 and not on a new one.
    EXPECT_EQ(adopted("extension_documents", "d1::body"), "D1::body");
    EXPECT_EQ(column("SELECT parent_id FROM extension_documents WHERE id = 'D1::body'"),
              std::vector<std::string>{"D1"});
    // A claim feeds the same id mapping as an adoption: "w1" inside the data of d2 becomes "a1",
    // though w1 itself was not merged here.
    EXPECT_EQ(column("SELECT data FROM extension_documents WHERE id = '" + adopted("extension_documents", "d2") + "'"),
              std::vector<std::string>{R"({"w":"a1"})"});
    // Rows covered by a claim get no ledger entry of their own.
    EXPECT_EQ(adopted("requests", "r1"), "<none>");
}

TEST_F(MergeTest, EncryptedAccountMergesWithItsKey) {
    auto l = local();
    // A vault entry in the signed-out database is not carried over by the merge; it turns the last
    // member of the report to true.
    run(l, "INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:local', 'v', 2, 1)");
    auto words = ok("sync_encryption_enable", args({{"passphrase", "correct horse battery staple 42"}}));
    ASSERT_TRUE(words.is_array());
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())),
              R"({"workspace_rows_merged":8,"personal_docs_merged":3,"id_collisions_rekeyed":1,)"
              R"("vault_left_orphaned_in_local":true})");
    // Still encrypted, open, and holding the merged rows.
    EXPECT_EQ(compact_json(ok("sync_encryption_status", Json::object())), R"({"enabled":true,"locked":false})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM requests"), 1);
    // SQLite does not read the file when it opens it, so opening without the key succeeds. The
    // first query is what fails, and that shows the merged file is still encrypted on disk.
    auto plain = sync::open_raw(account_path("u1"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->query_int("SELECT COUNT(*) FROM sqlite_master").has_value());
}

}  // namespace
}  // namespace quorvy::device_migration::testing
