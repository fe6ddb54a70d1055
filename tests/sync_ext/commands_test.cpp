// The extension record, scope move, chat cache and projects home commands
// through the real dispatcher on the headless shell.
#include <atomic>

#include "sync/records/ext_records_commands.hpp"
#include "sync/records/notify.hpp"
#include "sync_ext/support.hpp"
#include "support/sync_commands_app.hpp"

namespace quorvy::sync::ext_testing {
namespace {

namespace fw = quorvy::framework;

// Drives the commands by name and checks three things after each step: the JSON answer or exact
// error text, the rows left in the database, and the scopes woken.
class Commands : public quorvy::testing::SyncCommandsFixture {
protected:
    void SetUp() override {
        db = app.app().try_state<SyncDb>();
        ASSERT_NE(db, nullptr);
        // Opens the signed-out database. The chat cache tests pass accountId "_local" to match it;
        // another account id gets kTargetChanged.
        ASSERT_TRUE(db->switch_to(DbTarget::local(), app.app().paths().app_data / "users" / "_local" / "quorvy.db"));
        auto* wakers = app.app().try_state<engine::OutboxWakers>();
        // Wake-ups are recorded for these three scopes. Others, such as "personal:u9", can be
        // written to but leave no trace in woken. Entries are appended, so order and repeats can
        // be checked. The callback keeps the pointer, which stays valid because it points at a
        // string literal.
        for (const char* scope : {"w", "personal:u1", "device:d"}) wakers->add(scope, [this, scope] { woken.push_back(scope); });
    }
    // Snapshot of the three tables for before-and-after comparison. IFNULL is needed because
    // joining a NULL with || makes the whole row NULL. parent_id and sort_key are not part of it,
    // but version and updated_at are.
    std::vector<std::string> everything() {
        auto all = column("SELECT id || workspace_id || data || version || deleted || updated_at FROM extension_documents ORDER BY id");
        for (auto& r : column("SELECT seq || workspace_id || entity_id || IFNULL(fields, '') FROM outbox ORDER BY seq")) all.push_back(r);
        for (auto& r : column("SELECT account_id || channel_id || uid FROM chat_message_cache ORDER BY 1")) all.push_back(r);
        return all;
    }
    static Json put(const char* ws, Json record) {
        return Json{{"workspaceId", ws}, {"extensionId", "e"}, {"record", std::move(record)}};
    }

    SyncDb* db = nullptr;
    std::vector<std::string> woken;
};

TEST_F(Commands, WritesAnswerTheirStatusAndWakeTheScope) {
    const Json task = J(R"({"id":"t","record_type":"task","data":{"scope_id":"B","title":"a","items":[{"title":"i","done":false}]}})");
    EXPECT_EQ(compact(ok("extension_records_upsert", put("w", task))), R"({"status":"queued"})");
    EXPECT_EQ(compact(ok("extension_records_upsert", put("w", task))), R"({"status":"unchanged"})");
    // A record may also come as an array, read by position: id first, then record_type. The
    // trailing optional fields can be left off.
    EXPECT_EQ(compact(ok("extension_records_upsert", put("device:d", J(R"(["d","note"])")))), R"({"status":"local_only"})");
    // An upsert wakes its scope even when the answer is "unchanged" or "local_only", hence "w"
    // twice.
    EXPECT_EQ(woken, (std::vector<std::string>{"w", "w", "device:d"}));

    // A dotted field selects a member inside each array element, so "done" is dropped. The four
    // columns come back without being asked for.
    EXPECT_EQ(compact(ok("extension_records_list", Json{{"workspaceId", "w"}, {"extensionId", "e"}, {"scopeId", "B"},
                                                         {"fields", J(R"(["items.title"])")}})),
              R"([{"id":"t","record_type":"task","parent_id":null,"sort_key":"V","items":[{"title":"i"}]}])");
    // A null recordType filters nothing, just like leaving it out. Without a field list the data
    // members come first and the columns follow.
    EXPECT_EQ(compact(ok("extension_records_list", Json{{"workspaceId", "w"}, {"extensionId", "e"}, {"recordType", nullptr}})),
              R"([{"scope_id":"B","title":"a","items":[{"title":"i","done":false}],"id":"t","record_type":"task","parent_id":null,"sort_key":"V"}])");
    const Json meta = ok("extension_records_list_meta", Json{{"workspaceId", "w"}, {"extensionId", "e"}, {"recordType", "task"}});
    ASSERT_EQ(meta.size(), 1u);
    const std::string rev = meta[0]["rev"];

    Json changed = put("w", J(R"({"id":"t","record_type":"task","data":{"scope_id":"B","title":"b"}})"));
    changed["expectedRev"] = rev;
    // The command answers with the new revision, which a caller passes as expectedRev for its next
    // write.
    const Json new_rev = ok("extension_records_cas_upsert", changed);
    // The members are given in the opposite order on purpose: the revision does not depend on key
    // order.
    EXPECT_EQ(new_rev, *records::record_rev(J(R"({"title":"b","scope_id":"B"})")));
    // Repeating the call conflicts although the stored content already equals it, because
    // expectedRev is compared with the current revision, not the content. The error carries the
    // current revision, so the caller can retry without another read.
    EXPECT_EQ(err("extension_records_cas_upsert", changed), "conflict:" + new_rev.get<std::string>());

    woken.clear();
    // Deleting an unknown id succeeds and still wakes the scope, which accounts for one of the two
    // entries below. It queues nothing.
    ok("extension_records_delete", Json{{"workspaceId", "w"}, {"extensionId", "e"}, {"recordId", "never"}});
    EXPECT_EQ(ok("extension_records_delete", Json{{"workspaceId", "w"}, {"extensionId", "e"}, {"recordId", "t"}}), Json());
    EXPECT_EQ(woken, (std::vector<std::string>{"w", "w"}));

    woken.clear();
    const Json scope = {{"workspaceId", "w"}, {"extensionId", "e"}, {"scopeId", "B"},
                        {"records", J(R"([{"id":"B","record_type":"board"}])")}};
    // The earlier record "t" has scope_id "B" too, but it is already a tombstone. Were it still
    // live, this sync would delete it and answer "changed":2.
    EXPECT_EQ(compact(ok("extension_records_sync_scope", scope)), R"({"changed":1,"results":[{"id":"B","status":"queued"}]})");
    EXPECT_EQ(compact(ok("extension_records_sync_scope", scope)), R"({"changed":0,"results":[]})");
    // Unlike a single upsert, a sync that changes nothing does not wake the scope: two calls, one
    // entry.
    EXPECT_EQ(woken, std::vector<std::string>{"w"});
    // The unchanged upsert, the refused compare-and-set, the delete of "never" and the second sync
    // add no row.
    EXPECT_EQ(column("SELECT op || ' ' || entity_id FROM outbox ORDER BY seq"),
              (std::vector<std::string>{"upsert t", "upsert t", "delete t", "upsert B"}));
}

TEST_F(Commands, RefusalsAreExactAndWriteNothing) {
    // Puts the id "held" into a different scope, so that the cases below collide with it.
    ok("extension_records_upsert", put("personal:u9", J(R"({"id":"held","record_type":"t"})")));
    Json big = put("w", J(R"({"id":"big","record_type":"t"})"));
    // The cap applies to the whole outbox payload, not to the blob. The wrapping
    // {"set":{"blob":"","extension_id":"e","record_type":"t"},"unset":[]} is 67 bytes, so 250000
    // characters give the 250067 expected below.
    big["record"]["data"] = Json{{"blob", std::string(250000, 'x')}};
    Json held_cas = put("w", J(R"({"id":"held","record_type":"t"})"));
    Json missing = put("w", J(R"({"id":"nobody","record_type":"t"})"));
    // Expecting a revision of a record that does not exist is a conflict with nothing after the
    // colon, since there is no current revision to report.
    missing["expectedRev"] = "0000000000000000";
    // "s1" could be written by itself. It comes before the refused "held", so the unchanged
    // snapshot shows that the whole list is undone.
    Json held_scope = {{"workspaceId", "w"}, {"extensionId", "e"}, {"scopeId", "S"},
                       {"records", J(R"([{"id":"s1","record_type":"t"},{"id":"held","record_type":"t"}])")}};
    woken.clear();
    const auto before = everything();
    // An id belongs to one scope and one extension together. The second case uses the right scope
    // with extension "x" and is refused like the first. "personal:" is refused as a target because
    // no id follows the prefix.
    const std::tuple<const char*, Json, std::string> cases[] = {
        {"extension_records_upsert", put("w", J(R"({"id":"held","record_type":"t"})")), "scope_mismatch:held"},
        {"extension_records_upsert", Json{{"workspaceId", "personal:u9"}, {"extensionId", "x"}, {"record", J(R"({"id":"held","record_type":"t"})")}}, "scope_mismatch:held"},
        {"extension_records_cas_upsert", big, "too_large:250067:250000"},
        {"extension_records_cas_upsert", held_cas, "scope_mismatch:held"},
        {"extension_records_cas_upsert", missing, "conflict:"},
        {"extension_records_sync_scope", held_scope, "scope_mismatch:held"},
        {"personal_migrate_local_scope", Json{{"toScope", "team:t"}}, "invalid_target_scope: signed-out records move only into a personal:<id> scope"},
        {"personal_migrate_local_scope", Json{{"toScope", "personal:"}}, "invalid_target_scope: signed-out records move only into a personal:<id> scope"},
        {"chat_cache_load", Json{{"accountId", "u1"}, {"channelId", "c"}, {"limit", 5}}, std::string(kTargetChanged)},
    };
    for (const auto& [cmd, a, want] : cases) EXPECT_EQ(err(cmd, a), want) << cmd;
    EXPECT_EQ(everything(), before);
    EXPECT_TRUE(woken.empty());

    // Argument errors name the key; duplicate and missing ids in records are JSON errors.
    const std::pair<const char*, Json> malformed[] = {
        {"extension_records_upsert", put("w", J(R"({"record_type":"t"})"))},
        {"extension_records_sync_scope", Json{{"workspaceId", "w"}, {"extensionId", "e"}, {"scopeId", "S"}, {"records", J(R"([{"id":"a"}])")}}},
        {"chat_cache_reconcile", Json{{"accountId", "_local"}, {"channelId", "c"}, {"messages", J(R"([{"uid":"m"}])")}}},
        {"chat_cache_load", Json{{"accountId", "_local"}, {"channelId", "c"}, {"limit", -1}}},
    };
    // The first three cases leave out a required member (id, record_type, data) and the last gives
    // a negative limit. Either text is accepted, so the check does not depend on the rest of the
    // message.
    for (const auto& [cmd, a] : malformed) {
        const std::string e = err(cmd, a);
        EXPECT_TRUE(e.find("missing field") != std::string::npos || e.find("limit") != std::string::npos) << cmd << ": " << e;
    }
    EXPECT_EQ(everything(), before);

    // Closing comes last because the checks above need an open database. With none open, the
    // record and the chat commands give the same error, even for the account that was open.
    ASSERT_TRUE(db->close_current());
    EXPECT_EQ(err("extension_records_list", Json{{"workspaceId", "w"}, {"extensionId", "e"}}),
              "sync db unavailable (failed to open or locked)");
    EXPECT_EQ(err("chat_cache_clear", Json{{"accountId", "_local"}}), "sync db unavailable (failed to open or locked)");
}

// A move gives records new ids, so this test finds them by scope and by shape, never by their old
// names.
TEST_F(Commands, SignedOutRecordsMoveAndWakeTheTarget) {
    ok("extension_records_upsert", put("personal:local", J(R"({"id":"X","record_type":"doc"})")));
    ok("extension_records_upsert", put("personal:local", J(R"({"id":"X::body","record_type":"body","parent_id":"X"})")));
    woken.clear();
    // Moving the signed-out scope onto itself is accepted and moves nothing.
    EXPECT_EQ(ok("personal_migrate_local_scope", Json{{"toScope", "personal:local"}}), 0);
    EXPECT_EQ(ok("personal_migrate_local_scope", Json{{"toScope", "personal:u1"}}), 2);
    EXPECT_EQ(ok("personal_migrate_local_scope", Json{{"toScope", "personal:u1"}}), 0);
    // The second move to "personal:u1" found nothing left and so woke nobody; otherwise the scope
    // would appear twice.
    EXPECT_EQ(woken, std::vector<std::string>{"personal:u1"});
    // The owner's id is a prefix of its companion's, so ordering by length puts the owner at index
    // 0 and the "::body" record at index 1.
    const auto ids = column("SELECT id FROM extension_documents WHERE workspace_id = 'personal:u1' ORDER BY length(id)");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], ids[0] + "::body");
    // The queued operation has to follow the record: both its entity_id and the parent_uid inside
    // its JSON must hold the new ids.
    EXPECT_EQ(column("SELECT entity_id || ' ' || json_extract(fields, '$.set.parent_uid') FROM outbox WHERE entity_id LIKE '%::body'"),
              std::vector<std::string>{ids[1] + " " + ids[0]});
}

TEST_F(Commands, ChatCacheCommands) {
    const Json page = J(R"([{"uid":"a","id":1,"serverSeq":10,"data":{"t":"A"}},{"uid":"b","serverSeq":11,"data":{"t":"B"},"expiresAtMs":1},{"uid":"draft","data":{}}])");
    EXPECT_EQ(ok("chat_cache_reconcile", Json{{"accountId", "_local"}, {"channelId", "c"}, {"messages", page}}), Json());
    // "b" expired at once; "draft" has no sequence number.
    EXPECT_EQ(compact(ok("chat_cache_load", Json{{"accountId", "_local"}, {"channelId", "c"}, {"limit", 1000}})),
              R"({"messages":[{"t":"A"}]})");
    // Rows are inserted directly to set up states beside the page above: "z" has sequence number
    // 30, "old" has an expiry long past, and "x" belongs to another account.
    ASSERT_TRUE(db->with_conn([](Connection& c) {
        return c.exec("INSERT INTO chat_message_cache VALUES ('_local', 'c', 'z', 2, 30, '{}', NULL, 0),"
                      "('_local', 'd', 'old', NULL, 1, '{}', 5, 0), ('u7', 'c', 'x', NULL, 1, '{}', NULL, 0)");
    }));
    // The one row swept is "old". "b" is no longer in the table by now, or the count would be 2.
    EXPECT_EQ(ok("chat_cache_sweep", Json::object()), 1);
    // An empty page that reaches the tip means that the cached messages up to knownTip are gone.
    // "a" at 10 is within 20 and is removed; "z" at 30 is newer than the known tip and stays. A
    // null exemptUids exempts nothing.
    EXPECT_EQ(ok("chat_cache_reconcile", Json{{"accountId", "_local"}, {"channelId", "c"}, {"messages", Json::array()},
                                              {"reachesTip", true}, {"knownTip", 20}, {"exemptUids", nullptr}}),
              Json());
    EXPECT_EQ(column("SELECT uid FROM chat_message_cache WHERE channel_id = 'c' ORDER BY uid"), (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(ok("chat_cache_sweep", Json::object()), 0);
    EXPECT_EQ(ok("chat_cache_delete", Json{{"accountId", "_local"}, {"channelId", "c"}, {"id", 2}}), Json());
    EXPECT_EQ(ok("chat_cache_clear", Json{{"accountId", "_local"}}), Json());
    // Clearing is limited to the named account, so the row of "u7" survives.
    EXPECT_EQ(column("SELECT account_id FROM chat_message_cache"), std::vector<std::string>{"u7"});
    EXPECT_EQ(err("chat_cache_clear", Json{{"accountId", "u7"}}), std::string(kTargetChanged));
}

TEST_F(Commands, ProjectsHome) {
    const auto add = [&](const char* ws, const char* ext, const std::string& record) {
        ok("extension_records_upsert", Json{{"workspaceId", ws}, {"extensionId", ext}, {"record", J(record)}});
    };
    add("w", "documents", R"({"id":"d2","record_type":"document","sort_key":"b","data":{"agentState":{"s":1}}})");
    add("w", "documents", R"({"id":"d1","record_type":"document","sort_key":"a","data":{"agentState":"x"}})");
    // A null agentState does not make a document a state document, while an object or a plain
    // string does.
    add("w", "documents", R"({"id":"dn","record_type":"document","data":{"agentState":null}})");
    add("w", "documents", R"({"id":"dd","record_type":"document","data":{"agentState":1}})");
    // This delete names the wrong extension and leaves "dd" alone; the next line is the one that
    // removes it.
    ok("extension_records_delete", Json{{"workspaceId", "w"}, {"extensionId", "e"}, {"recordId", "dd"}});
    ok("extension_records_delete", Json{{"workspaceId", "w"}, {"extensionId", "documents"}, {"recordId", "dd"}});
    add("w", "documents", R"({"id":"blk","record_type":"block","data":{"scope_id":"d1"}})");
    // The sort keys run against "at": log0 gets k11, log9 gets k2, and log10 starts again at k11.
    // The order expected below can therefore come from "at" but not from the sort key.
    for (int i = 0; i < 12; ++i)
        add("w", "projects", R"({"id":"log)" + std::to_string(i) + R"(","record_type":"work_log","sort_key":"k)" +
                                 std::to_string(11 - i % 10) + R"(","data":{"scope_id":"p","summary":"s","at":)" +
                                 std::to_string(i) + "}}");
    // With "at" 99 this would be the newest log of "p", but an empty summary keeps it out.
    add("w", "projects", R"({"id":"nosum","record_type":"work_log","data":{"scope_id":"p","summary":"","at":99}})");
    add("w", "projects", R"({"id":"q1","record_type":"work_log","data":{"scope_id":"q","summary":"s"}})");
    add("w", "projects", R"({"id":"repo","record_type":"repo","data":{"url":"u"}})");

    const Json home = ok("projects_home_read", Json{{"workspaces", J(R"(["w","empty","w"])")}});
    EXPECT_EQ(compact(home["scopes"]["empty"]), R"({"state_docs":[],"work_logs":[],"repos":[]})");
    ASSERT_EQ(home["scopes"].size(), 2u);
    // Scopes keep the order of the request, where "w" comes first; alphabetical order would put
    // "empty" first. The repeated "w" is answered once.
    EXPECT_EQ(home["scopes"].begin().key(), "w");
    const Json& w = home["scopes"]["w"];
    // Each group holds a document together with the records scoped to it. Sort keys compare by
    // byte, so the block's "V" comes before "a" in the group, and the group of d1 ("a") before
    // that of d2 ("b").
    EXPECT_EQ(compact(w["state_docs"]),
              R"([[{"scope_id":"d1","id":"blk","record_type":"block","parent_id":null,"sort_key":"V"},)"
              R"({"agentState":"x","id":"d1","record_type":"document","parent_id":null,"sort_key":"a"}],)"
              R"([{"agentState":{"s":1},"id":"d2","record_type":"document","parent_id":null,"sort_key":"b"}]])");
    std::vector<std::string> logs;
    for (const auto& r : w["work_logs"]) logs.push_back(r["id"]);
    // Ten logs are kept per scope_id, newest first, so log0 and log1 drop out. "q1" belongs to "q"
    // and takes none of the ten places of "p".
    EXPECT_EQ(logs, (std::vector<std::string>{"q1", "log11", "log10", "log9", "log8", "log7", "log6", "log5", "log4", "log3", "log2"}));
    EXPECT_EQ(compact(w["repos"]), R"([{"url":"u","id":"repo","record_type":"repo","parent_id":null,"sort_key":"V"}])");
    EXPECT_EQ(compact(ok("projects_home_read", Json{{"workspaces", Json::array()}})), R"({"scopes":{}})");
}

}  // namespace
}  // namespace quorvy::sync::ext_testing
