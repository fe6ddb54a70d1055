// The team storage client against the stand-in: addressing, ids checked before
// sending, request bodies, the change feed and the node operations.
#include <gtest/gtest.h>

#include "team_files/transfer_fixture.hpp"

namespace quorvy::testing {
namespace {

class StorageApi : public StandInSuite<false> {};

TEST_F(StorageApi, MalformedIdsAreRefusedBeforeAnythingIsSent) {
    const std::string long_id(65, 'a');
    auto session = storage().session();
    // One character too long, empty, a dot, and a letter outside ASCII.
    for (std::string team : {long_id, std::string(), std::string("te.am"), std::string("t\xc3\xa9")}) {
        auto api = tr::api::Api::create(session, team);
        ASSERT_FALSE(api) << team;
        EXPECT_EQ(api.error().message(), "unexpected answer from team storage: malformed id");
    }
    // 60 + 4 = 64 characters, the longest id accepted, using both cases, a digit, a hyphen and an
    // underscore.
    EXPECT_TRUE(tr::api::Api::create(session, std::string(60, 'A') + "z-_9"));

    storage().clear_journal();
    // Generic because the calls return different result types. It compares the bare `text`,
    // without the prefix that `message()` puts in front.
    const auto malformed = [](const auto& r) { return !r && r.error().text == "malformed id"; };
    EXPECT_TRUE(malformed(api().part_urls("u.1", {1})));
    EXPECT_TRUE(malformed(api().complete(long_id, std::nullopt, std::nullopt)));
    // The upload id is well formed, so the slash inside the copy target causes the refusal: nested
    // ids are checked as well.
    EXPECT_TRUE(malformed(api().complete("u1", tr::api::CopyTarget{"x", "p/1"}, std::nullopt)));
    EXPECT_TRUE(malformed(api().abort("u 1")));
    // One bad id in the list refuses the whole call.
    EXPECT_TRUE(malformed(api().access({"v1", "v.2"})));
    EXPECT_TRUE(malformed(api().create_folder("a/b", "x")));
    EXPECT_TRUE(malformed(api().update_node("n1", std::optional<std::string>("p.q"), std::nullopt)));
    EXPECT_TRUE(malformed(api().trash_node(long_id)));
    EXPECT_TRUE(malformed(api().start_upload(tr::wire::NewVersion{"n.1", "anything goes"}, 41, 0, 64, 64)));
    EXPECT_TRUE(malformed(tr::api::link_access(session, "l.1")));
    // An error alone could also have come from storage; the empty journal shows that no request
    // went out.
    EXPECT_TRUE(storage().journal().empty());
}

TEST_F(StorageApi, AddressesHeadersAndBodies) {
    auto session = storage().session();
    // Extra slashes at the end of the base must not show up in the addresses built from it.
    session.base_url += "//";
    auto api = tr::api::Api::create(session, "team-1");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->base_url(), storage().base() + "/teams/team-1/storage");

    storage().clear_journal();
    EXPECT_EQ(api->complete("u_missing", std::nullopt, std::nullopt).error().code(), "not_found");
    EXPECT_TRUE(api->abort("u_missing"));  // already gone counts as done
    EXPECT_EQ(api->update_node("n_missing", std::nullopt, std::nullopt).error().code(), "not_found");
    // The parent argument has three states. `nullopt` leaves `parent_id` out of the body, an empty
    // inner optional sends null and so means the top level, and a string names a folder. The last
    // two journal bodies show the first two states.
    EXPECT_EQ(api->update_node("n_missing", std::optional<std::string>(), "new").error().code(), "not_found");
    auto j = storage().journal();
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0]["path"], "/teams/team-1/storage/uploads/u_missing/complete");
    EXPECT_EQ(j[0]["body"], Json::object());
    EXPECT_EQ(j[0]["headers"]["Authorization"], "Bearer tok-alice");
    EXPECT_EQ(j[0]["headers"]["X-Client-Id"], "client-1");
    EXPECT_EQ(j[0]["headers"]["Accept"], "application/json");
    EXPECT_EQ(j[0]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(j[1]["method"], "DELETE");
    EXPECT_EQ(j[2]["body"], Json::object());
    EXPECT_EQ(j[3]["body"], Json({{"parent_id", nullptr}, {"name", "new"}}));

    // The token never goes to plain http outside this machine.
    auto far = tr::api::Api::create({"http://example.invalid", common::SecretBytes("t"), "c"}, "team-1");
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().code(), "protocol");
    // The same host is accepted over https, so it was the scheme that failed above.
    EXPECT_TRUE(tr::api::Api::create({"https://example.invalid", common::SecretBytes("t"), "c"}, "team-1"));
}

TEST_F(StorageApi, MembershipAndTeams) {
    storage().token("tok-eve", "eve");
    auto eve = tr::api::Api::create(storage().session("tok-eve"), "team-1");
    auto r = eve->changes(0, 500);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "not_a_member");
    EXPECT_EQ(r.error().status, 403);

    auto gone = tr::api::Api::create(storage().session(), "team-9");
    auto g = gone->changes(0, 500);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().code(), "team_not_found");
    EXPECT_EQ(g.error().status, 404);
    // The same unknown team gives a different code here: the feed reports the team, a node
    // operation only that something was not found.
    EXPECT_EQ(gone->trash_node("n1").error().code(), "not_found");

    auto bad_token = tr::api::Api::create(storage().session("tok-nobody"), "team-1");
    // `create` accepted the unknown token; it is refused at the first request.
    EXPECT_EQ(bad_token->changes(0, 1).error().code(), "unauthorized");
}

TEST_F(StorageApi, FoldersMovesTrashAndTheFeed) {
    auto docs = api().create_folder(std::nullopt, "Docs");
    ASSERT_TRUE(docs) << docs.error().message();
    EXPECT_EQ(docs->kind, "folder");
    EXPECT_FALSE(docs->parent_id);
    auto sub = api().create_folder(docs->id, "Sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->parent_id, docs->id);
    EXPECT_EQ(api().create_folder(std::nullopt, "Docs").error().code(), "name_taken");

    auto moved = api().update_node(sub->id, std::optional<std::string>(), "Top");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->parent_id);
    EXPECT_EQ(moved->name, "Top");
    EXPECT_EQ(storage().requests("update_node").back()["body"], Json({{"parent_id", nullptr}, {"name", "Top"}}));

    auto file = upload_bytes(random_bytes_of(10), "a.txt");
    ASSERT_TRUE(api().trash_node(docs->id));
    // Trashing twice is an error, unlike aborting an upload that is already gone.
    EXPECT_EQ(api().trash_node(docs->id).error().code(), "not_found");

    auto page = api().changes(0, 500);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->has_more);
    EXPECT_EQ(page->access_rev, 1);
    // The feed holds one entry per node in its latest state, ordered by last change. Docs was
    // created first but trashed last, so it comes last, and Sub appears once although it was
    // created and then moved.
    ASSERT_EQ(page->changes.size(), 3u);
    EXPECT_EQ(page->changes[0].id, sub->id);
    EXPECT_EQ(page->changes[1].name, "a.txt");
    EXPECT_EQ(page->changes[1].current_version->id, file.version_id);
    EXPECT_EQ(page->changes[1].current_version->size, 10u);
    EXPECT_EQ(page->changes[1].permission, "edit");
    EXPECT_EQ(page->changes[2].id, docs->id);
    EXPECT_TRUE(page->changes[2].deleted);
    // Distinguishes a trashed node from one that is merely hidden from this member; both arrive as
    // deleted.
    EXPECT_FALSE(page->changes[2].access_lost);
    EXPECT_EQ(storage().requests("changes").back()["path"], "/teams/team-1/storage/changes?since=0&limit=500");

    // Paging follows the cursor.
    auto first = api().changes(0, 2);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->has_more);
    EXPECT_EQ(first->changes.size(), 2u);
    // `max_seq` of one page is the `since` of the next and is itself excluded, so three changes at
    // a limit of 2 split into 2 and 1 with no repeat.
    auto rest = api().changes(first->max_seq, 2);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->has_more);
    ASSERT_EQ(rest->changes.size(), 1u);
    EXPECT_EQ(rest->max_seq, page->max_seq);

    // Access lost and a read-only right, as another member's changes reach the feed.
    storage().control("POST", "node", {{"team_id", "team-1"}, {"node_id", file.node_id}, {"user_id", "alice"},
                                        {"permission", "view"}});
    auto view = api().changes(page->max_seq, 500);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->changes.size(), 1u);
    EXPECT_EQ(view->changes[0].permission, "view");
    storage().control("POST", "node", {{"team_id", "team-1"}, {"node_id", file.node_id}, {"access_lost_for", "alice"}});
    auto lost = api().changes(view->max_seq, 500);
    ASSERT_TRUE(lost);
    // Up from 1 on the first page: losing access raises the revision.
    EXPECT_EQ(lost->access_rev, 2);
    ASSERT_EQ(lost->changes.size(), 1u);
    EXPECT_TRUE(lost->changes[0].deleted && lost->changes[0].access_lost);
    // No name is sent for a node the member can't see any more, so a client has to recognise it by
    // id.
    EXPECT_FALSE(lost->changes[0].name);

    // A cursor the feed no longer knows.
    storage().config({{"feed_floor", 100}});
    // Cursor 3 lies below the floor of 100. The answer is still a success, with `reset` set, so
    // callers must check the flag and not just the error.
    auto reset = api().changes(3, 500);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->reset);
}

TEST_F(StorageApi, UnreadableSuccessAnswers) {
    struct Case {
        std::string route;
        Json fault;
    };
    // In order: an empty body, text that isn't JSON, a change without its required fields, an id
    // of the wrong type, and a repeated key, which many JSON parsers would let through.
    for (const auto& c : std::vector<Case>{
             {"trash", {{"body", ""}}},
             {"trash", {{"body", "ok"}}},
             {"changes", {{"json", {{"changes", Json::array({Json{{"name", "x"}}})}}}}},
             {"folders", {{"json", {{"id", 5}}}}},
             {"changes", {{"body", R"({"max_seq":1,"max_seq":2})"}}},
         }) {
        // Drops the previous case's fault so that it can't answer for this one.
        storage().clear_faults();
        Json f = c.fault;
        f["match"] = {{"route", c.route}};
        storage().faults(Json::array({f}));
        std::optional<tr::TransferError> e;
        if (c.route == "trash") e = api().trash_node("n1").error();
        if (c.route == "changes") e = api().changes(0, 500).error();
        if (c.route == "folders") e = api().create_folder(std::nullopt, "x").error();
        // Stays empty if a case names a route with no call above, so a new route needs its own
        // line there.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), "unexpected answer from team storage: unreadable response") << f.dump();
    }
    storage().faults(Json::array({{{"match", {{"route", "trash"}}}, {"json", Json::object()}}}));
    // An empty object is enough: trashing needs readable JSON but no fields in it.
    EXPECT_TRUE(api().trash_node("n1"));
    storage().faults(Json::array({{{"match", {{"route", "changes"}}}, {"status", 404}, {"body", "<html>"}}}));
    // For a failed request an unreadable body is no protocol error; the code is derived from the
    // status 404.
    EXPECT_EQ(api().changes(0, 1).error().code(), "not_found");
}

}  // namespace
}  // namespace quorvy::testing
