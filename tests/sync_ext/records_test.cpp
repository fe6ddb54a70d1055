// Extension record writes, revisions and the listed forms, on a real account
// database.
#include "sync_ext/support.hpp"

namespace quorvy::sync::ext_testing {
namespace {

using records::record_rev;

// Returns a failure as text starting with "error", so that a failed revision shows up in the
// comparison instead of being dereferenced.
std::string rev(std::string_view data) {
    auto r = record_rev(J(data));
    return r ? *r : "error " + r.error();
}

TEST(Revision, EmptyObjectKeyOrderAndNumberForms) {
    // A fixed literal pins the revision format itself. The comparisons below would still hold if
    // the format changed for all inputs alike.
    EXPECT_EQ(rev("{}"), "44136fa355b3678a");
    // Keys are ordered at each level, including objects inside arrays.
    EXPECT_EQ(rev(R"({"a":1,"b":{"c":[{"e":1,"d":2}]}})"), rev(R"({"b":{"c":[{"d":2,"e":1}]},"a":1})"));
    // Number forms count: 1 and 1.0 are different content, as they are for the update test further
    // down.
    EXPECT_NE(rev(R"({"x":1})"), rev(R"({"x":1.0})"));
    EXPECT_NE(rev("[1,2]"), rev("[2,1]"));

    std::string text;
    ASSERT_TRUE(records::canonical_json::write(J(R"({"ab":1,"a":[{"d":2,"c":"/\u007f\n"}],"B":0})"), text));
    // Keys sort by byte value, so "B" comes before "a", and "a" before "ab". The slash and the
    // 0x7f byte are written as they are, while the newline is escaped.
    EXPECT_EQ(text, "{\"B\":0,\"a\":[{\"c\":\"/\x7f\\n\",\"d\":2}],\"ab\":1}");
    ASSERT_TRUE(records::canonical_json::write(J("1.0"), text));  // appends
    EXPECT_TRUE(text.ends_with("}1.0"));
}

TEST(RecordInputRead, FieldsDefaultsAndErrors) {
    using common::FromJson;
    // An unknown member is ignored, a null parent_id means none, and missing data becomes a JSON
    // null rather than an empty object.
    auto plain = FromJson<RecordInput>::read(J(R"({"id":"a","record_type":"t","parent_id":null,"x":1})"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, (RecordInput{"a", "t", std::nullopt, std::nullopt, Json(nullptr)}));
    // In the array form the positions are id, record_type, parent_id, sort_key and data; a null in
    // the fourth place leaves the sort key unset.
    auto tuple = FromJson<RecordInput>::read(J(R"(["a","t","p",null,{"k":1}])"));
    ASSERT_TRUE(tuple) << tuple.error();
    EXPECT_EQ(*tuple, (RecordInput{"a", "t", "p", std::nullopt, J(R"({"k":1})")}));

    const std::pair<const char*, const char*> bad[] = {
        {R"({"record_type":"t"})", "missing field `id`"},
        {R"({"id":"a"})", "missing field `record_type`"},
        {R"({"id":"a","record_type":"t","sort_key":5})", "invalid type: integer `5`, expected a string"},
        {R"(["a"])", "invalid length 1, expected struct RecordInput with 5 elements"},
        {R"("a")", "invalid type: string \"a\", expected struct RecordInput"},
    };
    for (auto [text, want] : bad) {
        auto r = FromJson<RecordInput>::read(J(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), want) << text;
    }
}

TEST(RecordJson, ColumnsWinInPlaceAndUnreadableDataGivesColumnsOnly) {
    using records::RecordRow;
    // Data members named like a column take the column's value but keep their position. So
    // "sort_key" and "id" stay in front with "V" and "a", while the columns that data lacks are
    // added at the end.
    EXPECT_EQ(compact(records::record_json(RecordRow{"a", "t", "V", std::nullopt, R"({"sort_key":"x","id":"y","k":1})"})),
              R"({"sort_key":"V","id":"a","k":1,"record_type":"t","parent_id":null})");
    // Valid JSON that is not an object is treated like unreadable text: the record is still
    // listed, with its columns alone.
    for (const char* data : {"[1]", "not json", "null", "\"s\""})
        EXPECT_EQ(compact(records::record_json(RecordRow{"a", "t", "V", "p", data})),
                  R"({"id":"a","record_type":"t","parent_id":"p","sort_key":"V"})")
            << data;
}

using Records = DbFixture;

// A record whose upsert payload is exactly `bytes` long.
RecordInput sized(std::string id, std::size_t bytes, std::string_view data = R"({"blob":""})") {
    // The payload is measured with an empty blob, then filled with one byte per missing character.
    // The data must therefore hold a "blob" member, bytes must not be less than the empty payload
    // or the unsigned subtraction wraps, and the record must be written under extension "e", whose
    // name is part of the length.
    RecordInput r = rec(std::move(id), "t", data);
    const auto base = compact(Json{{"set", records::outbox_set("e", r)}, {"unset", Json::array()}}).size();
    r.data["blob"] = std::string(bytes - base, 'x');
    return r;
}

TEST_F(Records, WriteStatusTable) {
    struct Case {
        const char* scope;
        RecordInput record;
        const char* status;
        int outbox_rows;  // added by this write
    };
    // The rows run in order on one database, so later ones depend on earlier ones. The third is
    // unchanged because "V" is what a missing sort key was stored as. 250000 bytes still fit; one
    // more is too large.
    const Case cases[] = {
        {"personal:u", rec("a", "t", R"({"k":1})"), R"({"status":"queued"})", 1},
        {"personal:u", rec("a", "t", R"({"k":1})"), R"({"status":"unchanged"})", 0},
        {"personal:u", rec("a", "t", R"({"k":1})", std::nullopt, "V"), R"({"status":"unchanged"})", 0},
        {"device:d", rec("b", "t", "{}"), R"({"status":"local_only"})", 0},
        {"device:d", rec("b", "t", R"({"k":2})"), R"({"status":"local_only"})", 0},
        {"team:t", sized("c", 250000), R"({"status":"queued"})", 1},
        {"team:t", sized("d", 250001), R"({"status":"too_large","bytes":250001,"cap":250000})", 0},
    };
    for (const auto& c : cases) {
        const auto before = count("SELECT COUNT(*) FROM outbox");
        EXPECT_EQ(upsert_json(c.scope, "e", c.record), c.status) << c.record.id;
        EXPECT_EQ(count("SELECT COUNT(*) FROM outbox") - before, c.outbox_rows) << c.record.id;
        // A record too large to queue is still stored and live, just as a device record is.
        EXPECT_EQ(count("SELECT COUNT(*) FROM extension_documents WHERE deleted = 0 AND id = '" + c.record.id + "'"), 1);
    }
    // The unchanged writes leave "a" at version 1, while the second, different write takes "b" to
    // 2.
    EXPECT_EQ(column("SELECT id || ' ' || version || ' ' || sort_key || ' ' || IFNULL(server_seq, 'NULL') FROM "
                     "extension_documents ORDER BY id"),
              (std::vector<std::string>{"a 1 V NULL", "b 2 V NULL", "c 1 V NULL", "d 1 V NULL"}));
}

TEST_F(Records, OutboxSetsOfInsertsAndUpdates) {
    // The data carries a "record_type" of its own. In the outbox the column's "t" replaces it in
    // place, while the stored data keeps "old".
    auto r = rec("a", "t", R"({"record_type":"old","x":1,"y":2})", "p", "k1");
    EXPECT_EQ(upsert_json("w", "e", r), R"({"status":"queued"})");
    EXPECT_EQ(column("SELECT data FROM extension_documents"), std::vector<std::string>{R"({"record_type":"old","x":1,"y":2})"});
    r.sort_key = "k2";  // a move
    upsert_json("w", "e", r);
    // A missing sort key means keep the current one, while a missing parent means clear it, which
    // is queued as a null parent_uid. The change from 1 to 1.0 is enough for "x" to be sent again.
    r = rec("a", "t", R"({"record_type":"old","x":1.0})");  // parent cleared, y removed, sort key kept
    upsert_json("w", "e", r);
    r.parent_id = "q";
    upsert_json("w", "e", r);
    // An insert sends the full set with no base version. An update sends the members that changed
    // plus record_type, with the version it replaced as its base: 1, 2, then 3.
    EXPECT_EQ(outbox(), (std::vector<std::string>{
                            R"(w a upsert {"set":{"record_type":"t","x":1,"y":2,"extension_id":"e","parent_uid":"p","sort_key":"k1"},"unset":[]} NULL)",
                            R"(w a upsert {"set":{"record_type":"t","sort_key":"k2"},"unset":[]} 1)",
                            R"(w a upsert {"set":{"x":1.0,"record_type":"t","parent_uid":null},"unset":[]} 2)",
                            R"(w a upsert {"set":{"record_type":"t","parent_uid":"q"},"unset":[]} 3)",
                        }));
    EXPECT_EQ(column("SELECT sort_key || ' ' || parent_id || ' ' || version FROM extension_documents"),
              std::vector<std::string>{"k2 q 4"});
}

TEST_F(Records, DeleteTombstonesAndEqualContentRevives) {
    const auto r = rec("a", "t", R"({"k":1})");
    upsert_json("w", "e", r);
    // Deleting twice must act once. A second effect would show as version 3 and a second delete
    // row.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(records::tombstone_extension_record(conn, "w", "e", "a"));
    ASSERT_TRUE(records::tombstone_extension_record(conn, "w", "e", "never"));
    // The extension has to match as well; otherwise the call succeeds and touches nothing.
    ASSERT_TRUE(records::tombstone_extension_record(conn, "w", "other", "a"));
    // The tombstone keeps the old data, against which a later write is compared.
    EXPECT_EQ(column("SELECT data || ' ' || deleted || ' ' || version FROM extension_documents"),
              std::vector<std::string>{R"({"k":1} 1 2)"});
    // The same content again brings the record back and queues it.
    EXPECT_EQ(upsert_json("w", "e", r), R"({"status":"queued"})");
    EXPECT_EQ(upsert_json("w", "e", r), R"({"status":"unchanged"})");
    // The revival sends record_type alone because the data equals what the tombstone kept. Its
    // base version 2 is the version of the tombstone.
    EXPECT_EQ(outbox(), (std::vector<std::string>{
                            R"(w a upsert {"set":{"k":1,"extension_id":"e","record_type":"t"},"unset":[]} NULL)",
                            "w a delete null 1",
                            R"(w a upsert {"set":{"record_type":"t"},"unset":[]} 2)",
                        }));
    EXPECT_EQ(column("SELECT deleted || ' ' || version FROM extension_documents"), std::vector<std::string>{"0 3"});
    // A device scope tombstones without an outbox row.
    upsert_json("device:x", "e", rec("d", "t", "{}"));
    ASSERT_TRUE(records::tombstone_extension_record(conn, "device:x", "e", "d"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'device:x'"), 0);
    EXPECT_EQ(count("SELECT deleted FROM extension_documents WHERE id = 'd'"), 1);
}

TEST_F(Records, AnIdHeldElsewhereIsRefusedAndNothingIsWritten) {
    upsert_json("personal:u", "e", rec("a", "t", R"({"k":1})"));
    const auto before = everything();
    // The id is unique across the whole table, not per scope, so a second holder is refused rather
    // than overwriting the first.
    EXPECT_EQ(upsert_json("team:t", "e", rec("a", "t", R"({"k":2})")), "error scope_mismatch:a");
    EXPECT_EQ(upsert_json("personal:u", "other", rec("a", "x", R"({"k":3})")), "error scope_mismatch:a");
    // Passing no expected revision does not get round the ownership check.
    auto cas = records::cas_upsert_in(conn, "team:t", "e", rec("a", "t", "{}"), std::nullopt);
    ASSERT_FALSE(cas);
    EXPECT_EQ(cas.error(), "scope_mismatch:a");
    EXPECT_EQ(everything(), before);
}

TEST_F(Records, CompareAndSet) {
    // Gives the new revision, or the error as text, so that both outcomes can be compared in one
    // line.
    const auto put = [&](std::string_view scope, const RecordInput& r, std::optional<std::string> expected) {
        auto out = records::cas_upsert_in(conn, scope, "e", r, expected);
        return out ? *out : "error " + out.error();
    };
    // Without an expected revision the write is unconditional, here creating the record.
    const std::string rev1 = put("w", rec("a", "t", R"({"v":1})"), std::nullopt);
    EXPECT_EQ(rev1, rev(R"({"v":1})"));
    const std::string rev2 = put("w", rec("a", "t", R"({"v":2})"), rev1);
    EXPECT_EQ(rev2, rev(R"({"v":2})"));
    EXPECT_EQ(put("w", rec("a", "t", R"({"v":2})", "p", "Z"), rev2), rev2);  // revision covers data only
    EXPECT_EQ(put("w", rec("a", "t", R"({"v":2})", "p", "Z"), rev2), rev2);  // unchanged write
    const auto before = everything();
    // Revisions are compared as exact text, so the same digits in upper case conflict. This relies
    // on rev2 containing at least one letter.
    std::string upper = rev2;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::pair<std::optional<std::string>, std::string> refused[] = {
        {rev1, "error conflict:" + rev2},
        {upper, "error conflict:" + rev2},
    };
    for (const auto& [expected, want] : refused) EXPECT_EQ(put("w", rec("a", "t", R"({"v":3})"), expected), want);
    EXPECT_EQ(put("w", rec("never", "t", "{}"), rev2), "error conflict:");
    // Here an oversized record is an error and nothing is stored, whereas a plain upsert stores it
    // and reports the status.
    EXPECT_EQ(put("w", sized("a", 250001), rev2), "error too_large:250001:250000");
    EXPECT_EQ(everything(), before);

    ASSERT_TRUE(records::tombstone_extension_record(conn, "w", "e", "a"));
    // A tombstone counts as having no revision, so even the right last one conflicts, with nothing
    // after the colon.
    EXPECT_EQ(put("w", rec("a", "t", R"({"v":2})"), rev2), "error conflict:");
    // Duplicate members: SQLite's JSON functions take it, the record reader does not.
    exec(R"(UPDATE extension_documents SET data = '{"v":2,"v":2}', deleted = 0 WHERE id = 'a')");
    // Data that the reader rejects has no revision either, and is reported like a missing record.
    EXPECT_EQ(put("w", rec("a", "t", R"({"v":2})"), rev2), "error conflict:");
    // A device scope takes part in compare-and-set and answers a revision as usual, but queues
    // nothing.
    EXPECT_EQ(put("device:d", rec("d", "t", "{}"), std::nullopt), "44136fa355b3678a");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'device:d'"), 0);
}

TEST_F(Records, ScopedListingFiltersAndOrder) {
    // Each record after the first three misses the listing of "S" for one reason: deleted, no
    // scope, other extension, other scope, other root. "t2" is inserted before "t1" with the same
    // sort key, so insertion order cannot pass for the tie-break by id.
    for (const auto& [scope, ext, r] : std::vector<std::tuple<std::string, std::string, RecordInput>>{
             {"w", "e", rec("S", "board", R"({"scope_id":"S","title":"root"})", std::nullopt, "m")},
             {"w", "e", rec("t2", "task", R"({"scope_id":"S"})", "S", "b")},
             {"w", "e", rec("t1", "task", R"({"scope_id":"S"})", "S", "b")},
             {"w", "e", rec("gone", "task", R"({"scope_id":"S"})")},
             {"w", "e", rec("free", "task", "{}")},
             {"w", "x", rec("otherext", "task", R"({"scope_id":"S"})")},
             {"v", "e", rec("otherscope", "task", R"({"scope_id":"S"})")},
             {"w", "e", rec("orphan", "task", R"({"scope_id":"NOPE"})")},
         })
        ASSERT_EQ(upsert_json(scope, ext, r).find("error"), std::string::npos);
    ASSERT_TRUE(records::tombstone_extension_record(conn, "w", "e", "gone"));
    const auto ids = [&](std::optional<std::string_view> type, std::optional<std::string_view> root) {
        std::vector<std::string> out;
        auto listed = records::list_records(conn, "w", "e", type, root);
        EXPECT_TRUE(listed) << listed.error();
        for (const auto& r : *listed) out.push_back(r["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    // The order is sort key, then id: both tasks have "b", and the root has "m" and comes last.
    EXPECT_EQ(ids(std::nullopt, "S"), (V{"t1", "t2", "S"}));
    EXPECT_EQ(ids("task", "S"), (V{"t1", "t2"}));
    EXPECT_EQ(ids("board", "S"), (V{"S"}));
    // The root need not exist as a record; matching the scope_id is enough.
    EXPECT_EQ(ids(std::nullopt, "NOPE"), (V{"orphan"}));
    // An empty type is a filter that matches nothing, unlike no type at all.
    EXPECT_EQ(ids("", std::nullopt), V{});
    // "free" and "orphan" have the default key "V", which sorts before "b" by byte value.
    EXPECT_EQ(ids("task", std::nullopt), (V{"free", "orphan", "t1", "t2"}));

    // Unreadable to the record reader (duplicate members), still scoped for SQLite.
    exec(R"(UPDATE extension_documents SET data = '{"scope_id":"S","scope_id":"S"}' WHERE id = 't1')");
    auto meta = records::list_meta_in(conn, "w", "e", std::nullopt, "S");
    ASSERT_TRUE(meta);
    // Being unreadable does not drop "t1" from the listing, as its scope is matched in SQL. It
    // keeps its place and gets an empty revision.
    ASSERT_EQ(meta->size(), 3u);
    EXPECT_EQ((*meta)[0]["rev"], "");
    // The update time depends on the clock, so it is taken from the result; the remaining members
    // are compared exactly.
    EXPECT_EQ(compact((*meta)[1]), R"({"id":"t2","record_type":"task","parent_id":"S","sort_key":"b","updated_at":)" +
                                       std::to_string((*meta)[1]["updated_at"].get<std::int64_t>()) + R"(,"rev":")" +
                                       rev(R"({"scope_id":"S"})") + R"("})");
    auto full = records::list_records(conn, "w", "e", "task", "S");
    ASSERT_TRUE(full);
    EXPECT_EQ(compact((*full)[0]), R"({"id":"t1","record_type":"task","parent_id":"S","sort_key":"b"})");
}

TEST(ProjectFields, SelectionTable) {
    const Json record = J(R"({"id":"a","title":"T","items":[{"title":"i","done":true},"x"],"obj":{"title":"o"},)"
                          R"("record_type":"t","parent_id":null,"sort_key":"V","updated_at":5})");
    // The four columns are always returned, "updated_at" only on request, and repeated names count
    // once. A whole field beats a dotted part of it. A dotted path works through arrays, so
    // "obj.title" and "title.x" select nothing. Several parts of one array merge in the order
    // asked for, as in "done" before "title".
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, R"({"id":"a","record_type":"t","parent_id":null,"sort_key":"V"})"},
        {{"title", "title", "id", "missing"}, R"({"id":"a","record_type":"t","parent_id":null,"sort_key":"V","title":"T"})"},
        {{"items.title"}, R"({"id":"a","record_type":"t","parent_id":null,"sort_key":"V","items":[{"title":"i"},"x"]})"},
        {{"items", "items.title"},
         R"({"id":"a","record_type":"t","parent_id":null,"sort_key":"V","items":[{"title":"i","done":true},"x"]})"},
        {{"obj.title", "title.x", "items.done", "items.title"},
         R"({"id":"a","record_type":"t","parent_id":null,"sort_key":"V","items":[{"done":true,"title":"i"},"x"]})"},
    };
    for (const auto& [fields, want] : cases) {
        auto out = records::project_fields({record, Json("not an object")}, fields);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(compact(out[0]), want);
        // An entry that is not an object passes through unchanged and keeps its place in the list.
        EXPECT_EQ(out[1], "not an object");
    }
}

TEST_F(Records, ScopedListingOverManyRecordsUsesTheExpressionIndex) {
    // 100000 records over 1000 roots give 100 per root. Those of "b7" have x = 7, 1007, 2007 and
    // so on, all odd and therefore all "task", so the typed and the untyped listing both expect
    // 100.
    exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
         "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, sort_key, updated_at) "
         "SELECT 'r' || x, 'w', 'e', CASE WHEN x % 2 THEN 'task' ELSE 'note' END, "
         "json_object('scope_id', 'b' || (x % 1000), 'n', x), 'V', 0 FROM n");
    // Gives the planner real statistics, so that the plan is chosen for this table size and not
    // from default guesses.
    exec("ANALYZE");
    for (bool typed : {false, true}) {
        // The clause comes from the function under test, so a change to its expression that no
        // longer matches the index is noticed here.
        const std::string where = records::records_where(typed, true);
        auto st = Statement::prepare(conn, "EXPLAIN QUERY PLAN SELECT id, record_type, parent_id, sort_key, data FROM "
                                           "extension_documents" + where + " ORDER BY sort_key, id");
        ASSERT_TRUE(st) << st.error();
        ASSERT_TRUE(st->bind(1, std::string_view("w")));
        ASSERT_TRUE(st->bind(2, std::string_view("e")));
        // The type, when present, takes the third parameter and moves the root to the fourth.
        ASSERT_TRUE(st->bind(3, std::string_view(typed ? "task" : "b7")));
        if (typed) {
            ASSERT_TRUE(st->bind(4, std::string_view("b7")));
        }
        std::string plan;
        while (auto row = st->step()) {
            if (!*row) break;
            // Column 3 of EXPLAIN QUERY PLAN holds the readable description of each step.
            plan += st->column_text(3) + "\n";
        }
        // All three terms must be served by the index. With the first two alone, a listing would
        // read all records of the extension.
        EXPECT_NE(plan.find("USING INDEX idx_ext_docs_scope_id (workspace_id=? AND extension_id=? AND <expr>=?)"),
                  std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN extension_documents"), std::string::npos) << plan;
        auto listed = records::list_records(conn, "w", "e", typed ? std::optional<std::string_view>("task") : std::nullopt,
                                            "b7");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), 100u);
    }
}

TEST_F(Records, ScopeSyncReplacesTheRootsLiveRecords) {
    // The root has no scope_id. It belongs to the sync through its own id, the others through
    // their data.
    const std::vector<RecordInput> board = {
        rec("B", "board", "{}"),
        rec("t1", "task", R"({"scope_id":"B"})"),
        rec("n1", "note", R"({"scope_id":"B"})"),
    };
    auto sync = [&](std::string_view scope, const std::vector<RecordInput>& list) {
        auto r = records::sync_scope_in(conn, scope, "e", "B", list);
        return r ? compact(r->to_json()) : "error " + r.error();
    };
    EXPECT_EQ(sync("w", board),
              R"({"changed":3,"results":[{"id":"B","status":"queued"},{"id":"t1","status":"queued"},{"id":"n1","status":"queued"}]})");
    // Unchanged records are left out of the results, so an empty list means nothing was written.
    EXPECT_EQ(sync("w", board), R"({"changed":0,"results":[]})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 3);
    // Leaving out the root and the note tombstones both; a record outside the root is still written.
    EXPECT_EQ(sync("w", {board[1], rec("loose", "task", "{}")}),
              R"({"changed":3,"results":[{"id":"loose","status":"queued"}]})");
    EXPECT_EQ(column("SELECT id FROM extension_documents WHERE deleted = 1 ORDER BY id"), (std::vector<std::string>{"B", "n1"}));
    EXPECT_EQ(column("SELECT entity_id || ' ' || base_version FROM outbox WHERE op = 'delete' ORDER BY entity_id"),
              (std::vector<std::string>{"B 1", "n1 1"}));
    // An empty list clears the root: "t1" was its last live record. "loose" has no scope_id "B"
    // and stays.
    EXPECT_EQ(sync("w", {}), R"({"changed":1,"results":[]})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM extension_documents WHERE deleted = 0"), 1);  // only "loose"

    // The third of five failing rolls back the first two as well.
    upsert_json("elsewhere", "e", rec("taken", "task", "{}"));
    const auto before = everything();
    // "B" and "t1" are tombstones by now, so the first two writes would revive them; the snapshot
    // shows that neither did.
    EXPECT_EQ(sync("w", {board[0], board[1], rec("taken", "task", "{}"), board[2], rec("z", "t", "{}")}),
              "error scope_mismatch:taken");
    EXPECT_EQ(everything(), before);

    // Device scope: tombstones count, nothing queued; an oversized member is reported and stored.
    EXPECT_EQ(sync("device:d", {rec("B", "board", "{}"), rec("d1", "task", R"({"scope_id":"B"})")}),
              "error scope_mismatch:B");
    auto dev = records::sync_scope_in(conn, "device:d", "e", "D", {rec("D", "board", "{}"), rec("d1", "task", R"({"scope_id":"D"})")});
    ASSERT_TRUE(dev);
    EXPECT_EQ(compact(dev->to_json()),
              R"({"changed":2,"results":[{"id":"D","status":"local_only"},{"id":"d1","status":"local_only"}]})");
    dev = records::sync_scope_in(conn, "device:d", "e", "D", {});
    ASSERT_TRUE(dev);
    EXPECT_EQ(compact(dev->to_json()), R"({"changed":2,"results":[]})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'device:d'"), 0);
    // The given data already contains the scope_id, so its bytes are part of the measured size and
    // the payload is still exactly 250001.
    const auto big = sized("big", 250001, R"({"scope_id":"B2","blob":""})");
    auto r = records::sync_scope_in(conn, "team:t", "e", "B2", {big});
    ASSERT_TRUE(r);
    // The oversized member counts as changed because it was stored, even though it was not queued.
    EXPECT_EQ(compact(r->to_json()), R"({"changed":1,"results":[{"id":"big","status":"too_large","bytes":250001,"cap":250000}]})");
}

}  // namespace
}  // namespace quorvy::sync::ext_testing
