// The palette tables and triggers, entities, the body writer, the drain, the
// title backfill and the count check, on real account databases.
#include "palette_index/body_worker.hpp"
#include "palette_index/support.hpp"

namespace quorvy::palette_index::testing {
namespace {

using Tables = PaletteDb;

TEST_F(Tables, FreshStateRowAndChecks) {
    // The columns are joined into one string: four zeros, the missing rebuild time, two zeros.
    // IFNULL is needed because joining a NULL would make the whole string NULL.
    EXPECT_EQ(one("SELECT backfill_rowid || backfill_req_rowid || backfill_col_rowid || backfilled || "
                  "IFNULL(rebuilt_at, 'null') || body_backfill_rowid || body_backfilled FROM palette_index_state"),
              "0000null00");
    // The state table holds a single row; a second id is refused.
    EXPECT_FALSE(conn.exec("INSERT INTO palette_index_state (id) VALUES (2)").has_value());
    EXPECT_TRUE(backfill::has_tables(conn));
    EXPECT_TRUE(backfill::trigram_probe(conn));
    auto s = backfill::state(conn);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->backfilled);
    EXPECT_EQ(s->rebuilt_at, std::nullopt);
    // One missing table is enough for the check to fail.
    exec("DROP TABLE palette_body_fts");
    EXPECT_FALSE(backfill::has_tables(conn));
}

TEST_F(Tables, TriggersQueueOnlyWatchedColumns) {
    // The queue lists the writes in order, under "req" for requests, "col" for collections and
    // "ext" for the records of extensions.
    request("r1", R"({"name":"A"})");
    put("task-manager", "t1", "task", R"({"title":"T"})");
    put("documents", "d1::b:x", "docblock", R"({"node":{"text":"x"}})", "d1");
    exec("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c1', 'w', '{}', 1)");
    EXPECT_EQ(queue(), (std::vector<std::string>{"req r1", "ext t1", "ext d1::b:x", "col c1"}));
    clear_queue();

    // A sync acknowledgement and a new sort key queue nothing.
    for (auto table : {"requests", "extension_documents", "collections"})
        exec(std::string("UPDATE ") + table + " SET version = version + 1, server_seq = 9, sort_key = 'b', "
             "updated_at = 77");
    EXPECT_EQ(queue(), std::vector<std::string>{});

    // The triggers queue repeats as they come; collapsing them is left to the drain. Two edits of
    // r1 give two rows, and the change of its id gives one for the old id and one for the new, so
    // that the old entry can be removed as well.
    exec(R"(UPDATE requests SET data = '{"name":"B"}' WHERE id = 'r1')");
    exec(R"(UPDATE requests SET data = '{"name":"C"}' WHERE id = 'r1')");
    exec("UPDATE requests SET id = 'r2' WHERE id = 'r1'");
    // Id and data change together: the ids queue c1 and c2, and the new data queues c2 once more.
    exec(R"(UPDATE collections SET id = 'c2', data = '{"name":"x"}' WHERE id = 'c1')");
    // Marking a record as deleted and removing its row each queue it, hence t1 twice.
    exec("UPDATE extension_documents SET deleted = 1 WHERE id = 't1'");
    exec("DELETE FROM extension_documents WHERE id = 't1'");
    EXPECT_EQ(queue(), (std::vector<std::string>{"req r1", "req r1", "req r1", "req r2", "col c1", "col c2",
                                                 "col c2", "ext t1", "ext t1"}));
}

// ---- entities --------------------------------------------------------------------

using Entities = PaletteDb;

TEST_F(Entities, Requests) {
    // The subtitle is built from method and URL. Spaces are trimmed, the method is put in
    // capitals, the user and password disappear from the URL and the value of api_key is blanked,
    // while page=2 stays.
    request("r1", R"({"name":"  List users ","method":"  get ","url":" https://u:p@api.example/users?api_key=s&page=2 "})");
    // This method has 17 letters and is dropped as too long, from the subtitle and from the extra
    // data.
    request("r2", R"({"name":"Long","method":"abcdefghijklmnopq","url":"https://h/x"})");
    request("r3", R"({"name":"Bare"})", "");
    request("r4", R"({"name":"Gone","url":"x"})");
    request("r5", "not json");
    exec("UPDATE requests SET deleted = 1 WHERE id = 'r4'");
    exec("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c1', 'w', '{\"name\":\"Coll\"}', 3)");
    drain_all();
    // An entry reads as kind, scope, parent, title, subtitle, lower-case title and extra data,
    // with "-" for a part that is missing.
    EXPECT_EQ(entry("req", "r1"),
              "request|w|c1|List users|GET https://api.example/users?api_key=&page=2|list users|{\"m\":\"GET\"}");
    EXPECT_EQ(entry("req", "r2"), "request|w|c1|Long|https://h/x|long|{}");
    EXPECT_EQ(entry("req", "r3"), "request|w|-|Bare|-|bare|{}");
    EXPECT_EQ(entry("req", "r4"), "<none>");
    EXPECT_EQ(entry("req", "r5"), "<none>");
    EXPECT_EQ(entry("col", "c1"), "collection|w|-|Coll|-|coll|{}");
    EXPECT_EQ(title_hits("users"), std::vector<std::string>{"r1"});
    // The search also covers the subtitle and matches inside a word: "api.ex" is part of the host
    // name.
    EXPECT_EQ(title_hits("api.ex"), std::vector<std::string>{"r1"});

    // Invalid JSON later removes the entry, both rows of it.
    exec("UPDATE requests SET data = '{' WHERE id = 'r1'");
    drain_all();
    EXPECT_EQ(entry("req", "r1"), "<none>");
    EXPECT_EQ(title_hits("users"), std::vector<std::string>{});
    // What remains is r2, r3 and c1.
    EXPECT_EQ(count("SELECT count(*) FROM palette_entries"), 3);
}

TEST_F(Entities, TasksAndBoards) {
    // Prefixes are trimmed and put in capitals, and empty or repeated aliases are dropped. " proj
    // " with "old", "Proj" and "" therefore gives PROJ OLD.
    put("task-manager", "b1", "board", R"({"name":"Board","keyPrefix":" proj ","keyPrefixAliases":["old","Proj",""]})");
    put("task-manager", "b2", "board", R"({"name":"Two","keyPrefix":"ab","keyPrefixAliases":["AB","cd"]})");
    put("task-manager", "t1", "task", R"({"title":"Fix login","number":12})", "b1");
    put("task-manager", "t2", "task", R"({"title":"No number"})", "b1");
    // A scope_id in the data wins over the parent: the task lies under b1 but gets its board and
    // its key, AB-3, from b2.
    put("task-manager", "t3", "task", R"({"title":"Scoped","number":3,"scope_id":"b2"})", "b1");
    put("task-manager", "t4", "task", R"({"title":"Lost board","number":4})", "nowhere");
    drain_all();
    EXPECT_EQ(entry("ext", "b1"), "board|w|-|Board|PROJ OLD|board|{}");
    EXPECT_EQ(entry("ext", "b2"), "board|w|-|Two|AB CD|two|{}");
    // The subtitle holds the key under the current prefix and under each alias, so an old key
    // still finds the task. The extra data carries the current key alone.
    EXPECT_EQ(entry("ext", "t1"), "task|w|b1|Fix login|PROJ-12 OLD-12|fix login|{\"k\":\"PROJ-12\"}");
    EXPECT_EQ(entry("ext", "t2"), "task|w|b1|No number|-|no number|{}");
    EXPECT_EQ(entry("ext", "t3"), "task|w|b2|Scoped|AB-3 CD-3|scoped|{\"k\":\"AB-3\"}");
    // The task has a number, but without its board there is no prefix and so no key.
    EXPECT_EQ(entry("ext", "t4"), "task|w|nowhere|Lost board|-|lost board|{}");

    // Renaming a board's prefix queues its tasks, which then carry the new key.
    put("task-manager", "b1", "board", R"({"name":"Board","keyPrefix":"new"})");
    drain_all();
    // The new board data has no aliases, so OLD-12 is gone along with PROJ-12.
    EXPECT_EQ(entry("ext", "t1"), "task|w|b1|Fix login|NEW-12|fix login|{\"k\":\"NEW-12\"}");
}

TEST_F(Entities, Events) {
    // An override_of that is null, empty or the text "null" counts as no override; with another
    // text the event stays out of the index. start_date is used when start is absent, but an empty
    // start hides it, so case B carries no date.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"title":"Standup","location":"  Room 1 ","start":"2026-01-02T09:00"})",
         "event|w|-|Standup|Room 1|standup|{\"st\":\"2026-01-02T09:00\"}"},
        {R"({"title":"A","override_of":null,"start_date":"2026-01-03"})", "event|w|-|A|-|a|{\"st\":\"2026-01-03\"}"},
        {R"({"title":"B","override_of":"","start":"","start_date":"2026-01-03"})", "event|w|-|B|-|b|{}"},
        {R"({"title":"C","override_of":"null"})", "event|w|-|C|-|c|{}"},
        {R"({"title":"D","override_of":"e0"})", "<none>"},
    };
    int n = 0;
    for (const auto& [data, expected] : cases) {
        const std::string id = "e" + std::to_string(++n);
        put("calendar", id, "event", data);
        drain_all();
        EXPECT_EQ(entry("ext", id), expected) << data;
    }
    // An event that becomes an override leaves the index.
    put("calendar", "e1", "event", R"({"title":"Standup","override_of":"x"})");
    drain_all();
    EXPECT_EQ(entry("ext", "e1"), "<none>");
}

TEST_F(Entities, DocumentsAndFoldersWithBreadcrumbs) {
    // A breadcrumb is collected by walking up the parents and is shown from the root down. The
    // "rs" value is the scopeId found at the top of that walk, so "root-ws" beats the document's
    // own "own".
    put("documents", "f1", "folder", R"({"name":"Work","scopeId":"root-ws"})");
    put("documents", "f2", "folder", R"({"name":"Specs"})", "f1");
    // A folder with a blank name still takes its place in the path, as an ellipsis.
    put("documents", "f3", "folder", R"({"name":"  "})", "f2");
    // Tags follow the path after a dot. " final " is trimmed, while the number and the empty
    // string are skipped.
    put("documents", "d1", "document", R"({"title":"Plan","tags":["draft"," final ",3,""],"scopeId":"own"})", "f2");
    put("documents", "d2", "document", R"({"title":"Top"})");
    put("documents", "d3", "document", R"({"title":"Tagged","tags":["x"]})");
    put("documents", "d4", "document", R"({"title":"Deep"})", "f3");
    drain_all();
    EXPECT_EQ(entry("ext", "d1"),
              "document|w|f2|Plan|Work \u203A Specs \u00B7 #draft #final|plan|{\"rs\":\"root-ws\"}");
    EXPECT_EQ(entry("ext", "d2"), "document|w|-|Top|-|top|{}");
    EXPECT_EQ(entry("ext", "d3"), "document|w|-|Tagged|#x|tagged|{}");
    EXPECT_EQ(entry("ext", "d4"), "document|w|f3|Deep|Work \u203A Specs \u203A \u2026|deep|{\"rs\":\"root-ws\"}");
    EXPECT_EQ(entry("ext", "f2"), "folder|w|f1|Specs|Work|specs|{\"rs\":\"root-ws\"}");

    // A renamed folder re-queues its children; the rename travels down.
    put("documents", "f1", "folder", R"({"name":"Jobs","scopeId":"root-ws"})");
    // The change passes from f1 to f2, then to f3 and then to d4, because each folder that is
    // indexed again queues its own children. The drain has to run until the queue is empty.
    drain_all();
    EXPECT_EQ(entry("ext", "d4"), "document|w|f3|Deep|Jobs \u203A Specs \u203A \u2026|deep|{\"rs\":\"root-ws\"}");

    // A deleted folder leaves its children without a breadcrumb.
    remove("documents", "f2");
    drain_all();
    // The parent is still recorded as f2, but the walk finds nothing there: the path is empty and
    // "rs" falls back to the document's own scopeId.
    EXPECT_EQ(entry("ext", "d1"), "document|w|f2|Plan|#draft #final|plan|{\"rs\":\"own\"}");
}

TEST_F(Entities, CyclesAndDepthStopTheWalk) {
    // Each of the two is the other's parent. The walk from a meets b, then a, and stops when b
    // comes up again, which gives the path A, B.
    put("documents", "a", "document", R"({"title":"A"})", "b");
    put("documents", "b", "document", R"({"title":"B"})", "a");
    std::optional<std::string> parent;
    for (int i = 0; i < 40; ++i) {
        // The raw literal ends after the letter N; the number and the closing quote and brace are
        // added to it, giving {"name":"N7"} for 7.
        put("documents", "n" + std::to_string(i), "folder", R"({"name":"N)" + std::to_string(i) + "\"}", parent);
        // Set after the put, so n0 has no parent and each later folder lies in the one before it.
        // The leaf ends up below n39.
        parent = "n" + std::to_string(i);
    }
    put("documents", "leaf", "document", R"({"title":"Leaf"})", parent);
    drain_all();
    EXPECT_EQ(entry("ext", "a"), "document|w|b|A|A \u203A B|a|{}");
    const std::string leaf = entry("ext", "leaf");
    // 32 segments, N8 to N39: the root was not reached.
    EXPECT_NE(leaf.find("|N8 \u203A N9 \u203A"), std::string::npos) << leaf;
    EXPECT_NE(leaf.find("N38 \u203A N39|"), std::string::npos) << leaf;
    EXPECT_EQ(leaf.find("N7 "), std::string::npos) << leaf;
}

TEST_F(Entities, ReindexAnswersAndRequeues) {
    put("task-manager", "b1", "board", R"({"name":"B","keyPrefix":"k"})");
    put("task-manager", "t1", "task", R"({"title":"T","number":1})", "b1");
    drain_all();
    const auto id_before = one("SELECT id FROM palette_entries WHERE src_id = 'b1'");
    // Indexing again replaces the entry even when nothing has changed, so its row id differs
    // afterwards. The answer gives the kind and the scope before and after.
    auto same = entity::reindex(conn, "ext", "b1");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->kind, "board");
    EXPECT_EQ(same->scope_before, "w");
    EXPECT_EQ(same->scope_after, "w");
    EXPECT_NE(one("SELECT id FROM palette_entries WHERE src_id = 'b1'"), id_before);
    EXPECT_EQ(queue(), std::vector<std::string>{}) << "an unchanged board queues no tasks";

    // With neither a record nor an entry, the answer is a success with empty fields.
    auto nothing = entity::reindex(conn, "ext", "missing");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->kind, std::nullopt);
    EXPECT_EQ(nothing->scope_before, std::nullopt);

    // The trigger has queued the deleted board. Clearing the queue here makes sure that the row
    // seen below was added by reindex itself.
    exec("DELETE FROM extension_documents WHERE id = 'b1'");
    clear_queue();
    auto gone = entity::reindex(conn, "ext", "b1");
    ASSERT_TRUE(gone);
    // The record is gone, so the kind comes from the old entry. The board's task is queued because
    // its key can no longer be built.
    EXPECT_EQ(gone->kind, "board");
    EXPECT_EQ(gone->scope_after, std::nullopt);
    EXPECT_EQ(queue(), std::vector<std::string>{"ext t1"});
    EXPECT_EQ(entity::src_of_kind("document"), "ext");
    EXPECT_EQ(entity::src_of_kind("request"), "req");
    EXPECT_EQ(entity::src_of_kind("collection"), "col");
    // An unknown kind has no source and gives an empty result.
    EXPECT_EQ(entity::src_of_kind("chat"), std::nullopt);
}

// A value of an unexpected type reads as absent, a number title as its text;
// no such row stops the drain or the rows queued behind it.
TEST_F(Entities, MistypedRowsFreezeNothing) {
    put("task-manager", "b1", "board", R"({"name":42,"keyPrefix":7,"keyPrefixAliases":"ab"})");
    put("task-manager", "t1", "task", R"({"title":{"x":1},"number":"12"})", "b1");
    put("task-manager", "t2", "task", R"({"title":true,"number":1.5,"scope_id":5})", "b1");
    // A numeric start gives no date, and an override_of of 0 is not text, so the event stays in
    // the index.
    put("calendar", "e1", "event", R"({"title":"E","location":9,"start":1767225600000,"override_of":0})");
    put("documents", "d1", "document", R"({"title":["x"],"tags":"notarray","scopeId":1})", "f-missing");
    request("r1", R"({"name":3.5,"method":1,"url":["u"]})");
    exec("UPDATE extension_documents SET updated_at = 'soon' WHERE id = 'e1'");
    put("documents", "ok", "document", R"({"title":"Fine"})");
    // Seven records are queued, the six odd ones and "ok"; the change of updated_at adds none,
    // because that column is not watched.
    EXPECT_EQ(drain_all(), 7);
    EXPECT_EQ(entry("ext", "b1"), "board|w|-|42|-|42|{}");
    EXPECT_EQ(entry("ext", "t1"), "task|w|b1|{\"x\":1}|-|{\"x\":1}|{}");
    // SQLite reads a JSON true as the number 1, so that is what the title becomes.
    EXPECT_EQ(entry("ext", "t2"), "task|w|b1|1|-|1|{}");
    EXPECT_EQ(entry("ext", "e1"), "event|w|-|E|-|e|{}");
    EXPECT_EQ(entry("ext", "d1"), "document|w|f-missing|[\"x\"]|-|[\"x\"]|{}");
    EXPECT_EQ(entry("req", "r1"), "request|w|c1|3.5|[\"u\"]|3.5|{}") << "an array is JSON text, a number no URL";
    EXPECT_EQ(entry("ext", "ok"), "document|w|-|Fine|-|fine|{}");
    EXPECT_EQ(queue(), std::vector<std::string>{});
}

// ---- body writer -----------------------------------------------------------------

using Bodies = PaletteDb;

// Builds the data of a document block. A bid, when given, replaces the block id that is otherwise
// taken from the end of the record id: "d1::b:1" gives "1".
std::string block(const std::string& text, const std::string& bid = "") {
    Json data = {{"node", {{"type", "paragraph"}, {"children", Json::array({{{"text", text}}})}}}};
    if (!bid.empty()) data["bid"] = bid;
    return data.dump();
}

TEST_F(Bodies, BlocksOfLiveDocumentsOnly) {
    put("documents", "d1", "document", R"({"title":"Doc"})");
    put("documents", "d1::b:1", "docblock", block("alpha words"));
    // This block has no parent; scope_id in its data is what ties it to d1.
    exec("UPDATE extension_documents SET data = json_set(data, '$.scope_id', 'd1') WHERE id = 'd1::b:1'");
    put("documents", "d1::b:2", "docblock", block("beta words", "custom"), "d1");
    // Three blocks must stay out: d9 has no document record, dx is deleted, and the last block
    // below names no document at all.
    put("documents", "d9::b:1", "docblock", block("orphan words"), "d9");
    put("documents", "dx", "document", R"({"title":"Dead"})");
    put("documents", "dx::b:1", "docblock", block("dead words"), "dx");
    exec("UPDATE extension_documents SET deleted = 1 WHERE id = 'dx'");
    put("documents", "nowhere::b:1", "docblock", block("no document"));
    drain_all();
    EXPECT_EQ(body_hits("words"), (std::vector<std::string>{"d1::b:1", "d1::b:2"}));
    // The byte count is that of the text alone: "alpha words" has 11 bytes and "beta words" 10.
    EXPECT_EQ(column("SELECT block_id || ' ' || doc_id || ' ' || scope || ' ' || bytes FROM palette_body_map "
                     "ORDER BY src_id"),
              (std::vector<std::string>{"1 d1 w 11", "custom d1 w 10"}));
    EXPECT_EQ(entry("ext", "d1::b:1"), "<none>") << "a block is no entry";

    remove("documents", "d1::b:2");
    drain_all();
    EXPECT_EQ(body_hits("words"), std::vector<std::string>{"d1::b:1"});

    // A deleted document leaves the body index; an undeleted one comes back.
    remove("documents", "d1");
    drain_all();
    EXPECT_EQ(count("SELECT count(*) FROM palette_body_map"), 0);
    // The block itself is not written again. Queuing the document is enough, because its blocks
    // are read again with it.
    put("documents", "d1", "document", R"({"title":"Doc again"})");
    drain_all();
    EXPECT_EQ(body_hits("alpha"), std::vector<std::string>{"d1::b:1"});
}

TEST_F(Bodies, LegacyBodyGivesWayToBlocks) {
    put("documents", "d1", "document", R"({"title":"Doc"})");
    // The older form keeps a whole document in one record. Its blocks are indexed under the record
    // id and their position, from #i0 on; the third text is "x", so #i2 is not among the hits for
    // "old".
    put("documents", "d1::body", "docbody",
        R"({"bodyBlocks":{"blocks":[{"node":{"text":"old one"}},{"node":{"text":"old two"}},{"node":{"text":"x"}},
            {"node":{"text":"old four"}}]}})",
        "d1");
    drain_all();
    EXPECT_EQ(body_hits("old"), (std::vector<std::string>{"d1::body#i0", "d1::body#i1", "d1::body#i3"}));

    // An oversized block leaves the body rows in place.
    put("documents", "d1::b:big", "docblock", block(std::string(1'048'600, 'z')), "d1");
    drain_all();
    EXPECT_EQ(body_hits("old").size(), 3u);

    put("documents", "d1::b:1", "docblock", block("new text"), "d1");
    drain_all();
    EXPECT_EQ(body_hits("old"), std::vector<std::string>{});
    EXPECT_EQ(body_hits("new"), std::vector<std::string>{"d1::b:1"});
    // With a live block, the body record alone writes nothing.
    ASSERT_TRUE(body_worker::reindex(conn, "d1::body"));
    EXPECT_EQ(body_hits("old"), std::vector<std::string>{});
    // Removing the block's row by hand does not bring the body rows back; the call touches the
    // index and not the records.
    ASSERT_TRUE(body_worker::remove_src(conn, "d1::b:1"));
    EXPECT_EQ(count("SELECT count(*) FROM palette_body_map"), 0);
}

TEST_F(Bodies, CapKeepsAStablePartAndMarksTruncated) {
    put("documents", "d1", "document", R"({"title":"Big"})");
    // 300,000 bytes in blocks of 3,000 (each block text is at most 4,096), with
    // a two-byte character where block 87 crosses the cap.
    for (int i = 0; i < 100; ++i) {
        char id[16];
        // Padded to three digits, so that the order of the ids as text is also their order as
        // numbers.
        std::snprintf(id, sizeof id, "%03d", i);
        std::string text(3000, static_cast<char>('a' + i % 26));
        // Blocks 000 to 086 use 87 * 3,000 = 261,000 of the 262,144 bytes, which leaves 1,144. The
        // 1,143 letters fit, but the two-byte character would need bytes 1,144 and 1,145, so the
        // cut falls before it.
        if (i == 87) text = std::string(1143, 'x') + "\u00E9" + std::string(1855, 'y');
        put("documents", std::string("d1::b:") + id, "docblock", block(text), "d1");
    }
    drain_all();
    // Block 087 is cut before the two-byte character, block 088 gets the one byte left.
    EXPECT_EQ(count("SELECT sum(bytes) FROM palette_body_map WHERE doc_id = 'd1'"), 262'144);
    EXPECT_EQ(one("SELECT max(block_id) FROM palette_body_map"), "088");
    EXPECT_EQ(count("SELECT bytes FROM palette_body_map WHERE block_id = '087'"), 1143);
    EXPECT_EQ(count("SELECT bytes FROM palette_body_map WHERE block_id = '088'"), 1);
    EXPECT_EQ(column("SELECT doc_id FROM palette_body_truncated"), std::vector<std::string>{"d1"});

    // The same document re-read keeps the same blocks, whatever order rows came in.
    const auto kept = column("SELECT src_id FROM palette_body_map ORDER BY src_id");
    // A "doc" row in the queue makes the drain read all blocks of that document again.
    exec("INSERT INTO palette_queue (src, src_id) VALUES ('doc', 'd1')");
    drain_all();
    EXPECT_EQ(column("SELECT src_id FROM palette_body_map ORDER BY src_id"), kept);

    // At exactly the cap a block is not written but marks the document; an empty block never does.
    put("documents", "d2", "document", R"({"title":"Full"})");
    // A block that fills the cap exactly does not mark the document; the mark appears with the
    // first text that finds no room.
    ASSERT_TRUE(body_worker::insert_block(conn, "s1", "d2", "b", "w", std::string(262'144, 'q')));
    ASSERT_TRUE(body_worker::insert_block(conn, "s3", "d3", "b", "w", ""));
    EXPECT_EQ(count("SELECT count(*) FROM palette_body_truncated WHERE doc_id IN ('d2', 'd3')"), 0);
    ASSERT_TRUE(body_worker::insert_block(conn, "s2", "d2", "b", "w", "more"));
    EXPECT_EQ(count("SELECT count(*) FROM palette_body_map WHERE doc_id = 'd2'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM palette_body_truncated WHERE doc_id = 'd2'"), 1);
    // Removing a document clears its mark as well, so that a later, smaller version does not start
    // out as truncated.
    ASSERT_TRUE(body_worker::remove_doc(conn, "d2"));
    EXPECT_EQ(count("SELECT count(*) FROM palette_body_truncated WHERE doc_id = 'd2'"), 0);
}

TEST_F(Bodies, DocumentKeyReadsOnlyItsRecords) {
    put("documents", "d1", "document", R"({"title":"Doc"})");
    // All four records have d1 as their parent, but the ids decide: "d1::b:" has nothing after the
    // prefix and "d1::bx" does not have the prefix, so neither is indexed.
    for (auto id : {"d1::b:", "d1::b:a", "d1::b:b", "d1::bx"})
        exec(std::string("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, "
                         "data, updated_at) VALUES ('") + id + "', 'w', 'documents', 'docblock', 'd1', '" +
             block(std::string("text of ") + id) + "', 1)");
    ASSERT_TRUE(body_worker::reindex(conn, "doc:d1"));
    EXPECT_EQ(column("SELECT src_id FROM palette_body_map ORDER BY src_id"),
              (std::vector<std::string>{"d1::b:a", "d1::b:b"}));
}

TEST_F(Bodies, BackfillSteps) {
    // Even without bodies to read, the first step reports Finished and the next one NothingToDo,
    // so a caller sees the end once.
    auto step = body_worker::backfill_bodies_step(conn);
    ASSERT_TRUE(step);
    EXPECT_TRUE(std::holds_alternative<body_worker::Finished>(*step));
    step = body_worker::backfill_bodies_step(conn);
    ASSERT_TRUE(step);
    EXPECT_TRUE(std::holds_alternative<body_worker::NothingToDo>(*step));
}

// ---- drain, backfill, count check ------------------------------------------------

using Maintenance = PaletteDb;

TEST_F(Maintenance, DrainCollapsesRepeatsAndTakesOldestFirst) {
    EXPECT_EQ(backfill::drain(conn, std::chrono::seconds(0) + std::chrono::milliseconds(20)).value_or(-1), 0);
    request("r1", R"({"name":"One"})");
    // The insert and 99 updates queue the same request 100 times. The drain answers with the
    // number of queue rows it used up, not with the number of records it indexed.
    for (int i = 0; i < 99; ++i) exec("UPDATE requests SET data = json_set(data, '$.i', " + std::to_string(i) + ")");
    const auto first_id = [&] { return one("SELECT id FROM palette_entries"); };
    EXPECT_EQ(backfill::drain(conn, std::chrono::milliseconds(900)).value_or(-1), 100);
    // Indexing a record gives its entry a new row id, so the same id at the end shows that the
    // later drains left r1 alone.
    const auto id = first_id();

    for (int i = 0; i < 1200; ++i)
        exec("INSERT INTO palette_queue (src, src_id) VALUES ('req', 'q" + std::to_string(i) + "')");
    // One call takes at most 500 rows, oldest first: of the 1,200 it uses up q0 to q499 and leaves
    // q500 at the head. The ids belong to no request, so no entries are made for them.
    EXPECT_EQ(backfill::drain(conn, std::chrono::milliseconds(900)).value_or(-1), 500);
    EXPECT_EQ(one("SELECT src_id FROM palette_queue ORDER BY seq LIMIT 1"), "q500");
    EXPECT_EQ(backfill::drain(conn, std::chrono::milliseconds(900)).value_or(-1), 500);
    EXPECT_EQ(backfill::drain(conn, std::chrono::milliseconds(900)).value_or(-1), 200);
    EXPECT_EQ(first_id(), id);
}

TEST_F(Maintenance, DocumentMovesCarryTheirBlocks) {
    put("documents", "d1", "document", R"({"title":"Doc"})");
    put("documents", "d1::b:1", "docblock", block("moving words"), "d1");
    drain_all();
    // Moves the document record but not the block's own record.
    exec("UPDATE extension_documents SET workspace_id = 'w2' WHERE id = 'd1'");
    drain_all();
    EXPECT_EQ(one("SELECT scope FROM palette_body_map"), "w") << "a block keeps its own record's workspace";
    exec("UPDATE extension_documents SET workspace_id = 'w2'");
    drain_all();
    EXPECT_EQ(one("SELECT scope FROM palette_body_map"), "w2");
    // The block's record is still there, but without its document it has to leave the index.
    exec("DELETE FROM extension_documents WHERE id = 'd1'");
    drain_all();
    EXPECT_EQ(count("SELECT count(*) FROM palette_body_map"), 0);
}

TEST_F(Maintenance, FailedDrainRollsBackAndRetries) {
    request("r1", R"({"name":"One"})");
    // Without the search table an entry cannot be written completely, so the drain fails halfway.
    exec("DROP TABLE palette_fts");
    auto failed = backfill::drain(conn, std::chrono::milliseconds(900));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, "sqlite");
    // The queue row survives the failure, so the change is not lost and the next drain can take it
    // up again.
    EXPECT_EQ(queue(), std::vector<std::string>{"req r1"});
    exec(std::string(backfill::kCreateTitleFts));
    EXPECT_EQ(drain_all(), 1);
    EXPECT_EQ(entry("req", "r1"), "request|w|c1|One|-|one|{}");
}

TEST_F(Maintenance, TitleBackfillAndPositions) {
    auto at = backfill::positions(conn);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->done, 0);
    EXPECT_EQ(at->total, 0);
    auto step = backfill::backfill_titles_step(conn);
    ASSERT_TRUE(step);
    // With no records to read, the first step already reports the titles as ready and stores that
    // in the state row.
    EXPECT_TRUE(std::holds_alternative<backfill::TitlesReady>(*step));
    EXPECT_EQ(count("SELECT backfilled FROM palette_index_state"), 1);

    // Rows written before the index existed are found by the backfill.
    request("r1", R"({"name":"Old request"})");
    put("task-manager", "t1", "task", R"({"title":"Old task"})");
    put("documents", "d1::b:1", "docblock", block("x"));
    // Takes away what the triggers have noted, so that the entries found below can come from the
    // backfill alone.
    clear_queue();
    ASSERT_TRUE(backfill::rebuild(conn, true, true));
    EXPECT_EQ(count("SELECT count(*) FROM palette_entries"), 0);
    EXPECT_GT(count("SELECT rebuilt_at FROM palette_index_state"), 0);
    ASSERT_GT(backfill_titles(), 0);
    EXPECT_EQ(title_hits("old"), (std::vector<std::string>{"r1", "t1"}));
    // The cursor passes the block too, which the title index does not take.
    at = backfill::positions(conn);
    // Positions count the records passed and not the entries made: the request, the task and the
    // block.
    EXPECT_EQ(at->done, 3);
    EXPECT_EQ(at->total, 3);
    // This cursor follows extension_documents alone, where the task has row 1 and the block row 2;
    // requests have a cursor of their own.
    EXPECT_EQ(count("SELECT backfill_rowid FROM palette_index_state"), 2);
}

TEST_F(Maintenance, TitleBackfillCrossesLongRunsOfOtherRecords) {
    // The two tasks lie at rows 1 and 45,002, with 45,000 notes between them that the index does
    // not take. The backfill must not mistake a stretch without entries for the end of the table.
    put("task-manager", "t1", "task", R"({"title":"First task"})");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45000)"
         " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)"
         " SELECT 'x' || i, 'w', 'notes', 'note', '{}', 1 FROM n");
    put("task-manager", "t2", "task", R"({"title":"Last task"})");
    clear_queue();
    ASSERT_TRUE(backfill::rebuild(conn, true, false));
    ASSERT_GT(backfill_titles(), 0);
    EXPECT_EQ(title_hits("task"), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(count("SELECT backfill_rowid FROM palette_index_state"), 45'002);
}

TEST_F(Maintenance, CountCheckVerdicts) {
    request("r1", R"({"name":"One"})");
    // An empty override_of makes an ordinary event, so e1 has an entry and e2 has none. The count
    // over the records has to apply the same rule, or the two sides would never agree.
    put("calendar", "e1", "event", R"({"title":"E","override_of":""})");
    put("calendar", "e2", "event", R"({"title":"Override","override_of":"e1"})");
    drain_all();
    // Repeats single steps until there is a verdict. A check that is still counting, is not
    // settled and has its cursor back at 0 has finished a pass without one, and the loop then
    // returns Counting.
    auto run_check = [&](backfill::CountCheck& check) {
        backfill::CountAnswer answer;
        do {
            auto r = backfill::count_check_step(conn, check);
            EXPECT_TRUE(r);
            // A failed step is recorded by the line above and then read as Agree, which ends the
            // loop.
            answer = r.value_or(backfill::CountAnswer::Agree);
        } while (answer == backfill::CountAnswer::Counting && !check.settled && check.rowid != 0);
        return answer;
    };
    // The check keeps its progress and its settled flag between steps, so each scenario starts
    // with a new one.
    backfill::CountCheck check;
    EXPECT_EQ(run_check(check), backfill::CountAnswer::Agree) << "the loader and the count agree over overrides";
    EXPECT_TRUE(check.settled);

    // Pending changes leave the verdict open.
    backfill::CountCheck pending;
    // With a change still queued, a difference could simply be work not yet done, so no verdict is
    // given.
    exec("INSERT INTO palette_queue (src, src_id) VALUES ('req', 'r1')");
    EXPECT_EQ(run_check(pending), backfill::CountAnswer::Counting);
    EXPECT_FALSE(pending.settled);
    clear_queue();

    // The entry is deleted directly, without touching the request. Nothing is queued, so the
    // missing entry counts as a real difference.
    exec("DELETE FROM palette_entries WHERE src_id = 'r1'");
    backfill::CountCheck lost;
    EXPECT_EQ(run_check(lost), backfill::CountAnswer::Disagree);
}

}  // namespace
}  // namespace quorvy::palette_index::testing
