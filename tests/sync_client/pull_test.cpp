// The pull and its cursors: the decimal cursor texts, paging against the
// stand-in service, deferred changes, bad pages, and two devices that meet
// through one service.
#include <gtest/gtest.h>

#include <limits>

#include "framework/framework.hpp"
#include "lib/run.hpp"
#include "standins/sync_service/standin.hpp"
#include "support/headless_app.hpp"
#include "support/sync_engine_app.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "sync/records/ext_records.hpp"
#include "sync/records/notify.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/push_drain.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync {
namespace {

using Json = common::json::Json;
using testing::SyncStandIn;

// Lets expected JSON be written as raw text and compared as a parsed value, so spacing in the
// literal does not matter.
Json J(std::string_view text) { return Json::parse(text); }

// One device: the headless shell with its own account database.
class Device {
public:
    // Runs once the shell exists, since both the database and the app data path come from it. A
    // failed open throws because a constructor cannot use gtest's fatal assertions, and a test on
    // a device without a database would only give misleading failures.
    explicit Device(const std::string& name) {
        db = app.app().try_state<SyncDb>();
        path = app.app().paths().app_data / "users" / name / "quorvy.db";
        auto opened = db->switch_to(DbTarget::user(name), path);
        if (!opened) throw std::runtime_error(opened.error());
    }
    // Runs f on the open account connection and hands its result back unchanged. A failure is
    // recorded here with its text but does not end the test, so a caller that needs the value has
    // to check before it dereferences.
    template <class F>
    auto with(F&& f) {
        auto r = db->with_conn(std::forward<F>(f));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r;
    }
    void exec(const std::string& sql) {
        with([&](Connection& c) { return c.exec(sql); });
    }
    // Returns column 0 of each row, so a query that needs several columns joins them with || in
    // the SQL. NULL comes back as the text NULL, which keeps it apart from an empty string. If the
    // query fails, with() has already recorded the failure and the list is empty.
    std::vector<std::string> rows(const std::string& sql) {
        auto r = with([&](Connection& c) -> std::expected<std::vector<std::string>, std::string> {
            auto st = Statement::prepare(c, sql);
            if (!st) return std::unexpected(st.error());
            std::vector<std::string> out;
            for (;;) {
                auto more = st->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) return out;
                out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
            }
        });
        return r ? *r : std::vector<std::string>{};
    }
    // Reads the cursor of the "cloud" target. Cursors may be negative, so -1 alone does not prove
    // a failure; the failed expectation recorded by with() does.
    std::int64_t cursor(const std::string& scope) {
        auto r = with([&](Connection& c) { return remote::get_pull_cursor(c, scope, "cloud"); });
        return r ? *r : -1;
    }
    // Collects the payloads in the order they were recorded. Nothing clears them between pulls, so
    // after two pulls that each report once, index 1 belongs to the second.
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        for (auto& [n, payload] : app.events())
            if (n == name) out.push_back(payload);
        return out;
    }

    testing::HeadlessApp app{{}, quorvy::testing::sync_engine_builder};
    // Points at the state object held by the shell and is not owned here, so it is good only as
    // long as app lives.
    SyncDb* db = nullptr;
    std::filesystem::path path;
};

// ---- cursors (database only) ----

TEST(PullCursor, StoredTextsReadByTheCursorRule) {
    Device d("u1");
    // The rule these cases pin down: an optional sign, then digits only, and the value must fit a
    // signed 64-bit integer; anything else reads as 0. "4x" is therefore 0 and not 4, and a
    // leading space is refused too. 9223372036854775808 is one past the maximum and becomes 0
    // instead of being clamped, while the same digits with a minus sign are the minimum and are
    // read.
    struct Case {
        const char* stored;  // nullptr: NULL
        std::int64_t read;
    } cases[] = {
        {"42", 42}, {"+42", 42}, {"-3", -3}, {"", 0}, {"+", 0}, {"4x", 0}, {"99999999999999999999", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", 0}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {" 5", 0}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        // Removes the row of the case before, so the read below can see this case's text only.
        d.exec("DELETE FROM sync_state");
        // The value is quoted to be stored as text, as the pull stores it; the NULL case has to
        // stay unquoted, or it would test the four-letter text instead.
        d.exec(std::string("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('s', 'cloud', ") +
               (c.stored ? "'" + std::string(c.stored) + "'" : std::string("NULL")) + ")");
        EXPECT_EQ(d.cursor("s"), c.read) << (c.stored ? c.stored : "NULL");
    }
    // A scope that never pulled has no row and starts from 0, the same as a stored NULL.
    EXPECT_EQ(d.cursor("no-row"), 0);
}

// The two writers move the cursor in opposite directions. Setting 480 and then 300 leaves 480, so
// a late smaller value cannot undo progress; rewinding to 119 and then to 150 leaves 119, so a
// rewind cannot skip changes that were not pulled yet.
TEST(PullCursor, SetKeepsTheLargerAndRewindOnlyLowers) {
    Device d("u1");
    auto set = [&](std::int64_t v) { d.with([&](Connection& c) { return remote::set_pull_cursor(c, "s", "cloud", v); }); };
    auto rewind = [&](std::int64_t v) { d.with([&](Connection& c) { return remote::rewind_pull_cursor(c, "s", v); }); };
    auto text = [&] { return d.rows("SELECT pull_cursor FROM sync_state WHERE workspace_id = 's'"); };

    rewind(5);
    EXPECT_TRUE(text().empty()) << "rewind creates no row";
    set(480);
    set(300);
    EXPECT_EQ(text(), std::vector<std::string>{"480"});
    // Setting the cursor also stamps the time of the pull in the same row. The at(0) would throw
    // if the row were missing.
    EXPECT_FALSE(d.rows("SELECT last_pull_at FROM sync_state WHERE workspace_id = 's'").at(0) == "NULL");
    set(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(text(), std::vector<std::string>{"9223372036854775807"});
    set(1);
    // The largest value must survive a comparison with 1 and be read back whole, without wrapping
    // round.
    EXPECT_EQ(d.cursor("s"), std::numeric_limits<std::int64_t>::max());
    // Going from the maximum down to 119 shows that a rewind may take any distance, as long as it
    // goes down.
    rewind(119);
    EXPECT_EQ(text(), std::vector<std::string>{"119"});
    rewind(150);
    EXPECT_EQ(text(), std::vector<std::string>{"119"});
    // A text the cursor rule reads as 0 loses against any new cursor; NULL is replaced.
    d.exec("UPDATE sync_state SET pull_cursor = '4x'");
    set(7);
    EXPECT_EQ(text(), std::vector<std::string>{"7"});
    // NULL means "no cursor", which differs from 0 when writing: a rewind to 3 finds nothing to
    // lower and leaves NULL, while setting -2 replaces it although -2 is below the 0 that NULL
    // reads as.
    d.exec("UPDATE sync_state SET pull_cursor = NULL");
    rewind(3);
    EXPECT_EQ(text(), std::vector<std::string>{"NULL"});
    set(-2);
    EXPECT_EQ(text(), std::vector<std::string>{"-2"});

    // Two ops wait for "s" and one for "t", so a count that forgot the workspace would give 3.
    // Parked ops have a table of their own, which is empty here.
    d.exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
           "('s', 'collections', 'c', 'upsert', '{}', 1), ('s', 'collections', 'd', 'upsert', '{}', 1), "
           "('t', 'collections', 'e', 'upsert', '{}', 1)");
    auto pending = d.with([](Connection& c) { return remote::count_pending(c, "s"); });
    auto parked = d.with([](Connection& c) { return remote::count_parked(c, "s"); });
    // These compare a std::expected with a number: they are equal only if the call succeeded and
    // holds that number.
    EXPECT_EQ(pending, 2);
    EXPECT_EQ(parked, 0);
}

// ---- the pull against the stand-in ----

class Pull : public ::testing::Test {
protected:
    void SetUp() override { svc.token("tok", "u1"); }

    CloudTarget target() const { return CloudTarget::new_personal(svc.auth("tok", "c1", "u1")); }
    // Puts one change into the service under an order number the test picks, so numbers may start
    // anywhere, such as at 101. Without an id the name follows the number: inject(5) makes "c5",
    // which is how the expected entity ids below can be read.
    void inject(std::int64_t seq, std::string type = "collections", std::string id = "", bool deleted = false) {
        if (id.empty()) id = "c" + std::to_string(seq);
        svc.control("POST", "inject",
                    {{"scope", "personal:u1"},
                     {"change", {{"entity_type", type}, {"entity_id", id}, {"data", {{"name", id}}},
                                 {"deleted", deleted}, {"server_seq", seq}, {"updated_at", 10}}}});
    }
    // Counts the pull requests since the last clear_journal(). The paging sends one request for
    // each page, so this is also the number of pages asked for.
    std::size_t pulls() const {
        std::size_t n = 0;
        for (const auto& e : svc.journal())
            if (e["route"] == "pull") ++n;
        return n;
    }
    TargetResult<engine::PullOutcome> pull() { return engine::pull_to_head(dev.app.app(), scope, target()); }

    SyncStandIn svc;
    Device dev{"u1"};
    // inject() spells out the same scope as a literal; the two must stay equal, or the pull would
    // ask for a scope that holds no changes.
    const std::string scope = "personal:u1";
};

// Five changes at two a page make three pages: 1 and 2, 3 and 4, then 5 alone. Hence three
// requests and three applied events, and the cursor ends at 5.
TEST_F(Pull, PagesUntilTheHeadAndReportsEachPage) {
    svc.config(J(R"({"page_size":2})"));
    for (int s = 1; s <= 5; ++s) inject(s);
    auto r = pull();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->applied);
    EXPECT_TRUE(r->caught_up);
    EXPECT_EQ(dev.cursor(scope), 5);
    EXPECT_EQ(pulls(), 3u);
    auto applied = dev.events("sync:remote-applied");
    ASSERT_EQ(applied.size(), 3u);
    // The event is compared as dumped text, so the order of the keys is checked along with the
    // values.
    EXPECT_EQ(applied[0].dump(), R"({"workspaceId":"personal:u1","entityIds":["c1","c2"]})");
    EXPECT_EQ(applied[2]["entityIds"], J(R"(["c5"])"));
    EXPECT_EQ(dev.rows("SELECT id || ' ' || server_seq FROM collections ORDER BY id"),
              (std::vector<std::string>{"c1 1", "c2 2", "c3 3", "c4 4", "c5 5"}));
    auto status = dev.events("sync:status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0].dump(), R"({"workspaceId":"personal:u1","state":"pulling","pending":0,"lastError":null})");

    // Nothing new: one request, the cursor stays, nothing reported.
    svc.clear_journal();
    auto again = pull();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->applied);
    EXPECT_EQ(pulls(), 1u);
    // The request carries the stored cursor as text in "since", so the service is asked only for
    // what comes after 5.
    EXPECT_EQ(svc.journal().at(0)["query"], J(R"([["since","5"]])"));
}

// An empty page can still move the cursor: from 480 with a head of 500 it goes to 500. The second
// answer has a head of 300, and the cursor stays at 500. Both answers claim has_more, yet each
// pull sends only one request, because an empty page ends the paging.
TEST_F(Pull, EmptyPageTakesTheLargerOfCursorAndHead) {
    dev.with([&](Connection& c) { return remote::set_pull_cursor(c, scope, "cloud", 480); });
    svc.faults(J(R"([{"json":{"changes":[],"max_seq":500,"has_more":true}},
                     {"json":{"changes":[],"max_seq":300,"has_more":true}}])"));
    auto r = pull();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->caught_up);
    EXPECT_EQ(dev.cursor(scope), 500);
    ASSERT_TRUE(pull().has_value());
    EXPECT_EQ(dev.cursor(scope), 500);
    EXPECT_EQ(pulls(), 2u);
}

// The service holds 101 to 104, and a local op for c102 is still waiting in the outbox. Of the
// first page, 101 and 103 are applied and 102 is deferred. The cursor stops at 101, the last
// number before the deferred one; at 103 the service would never send 102 again.
TEST_F(Pull, DeferredChangeHoldsTheCursorAndEndsThePaging) {
    for (int s = 101; s <= 103; ++s) inject(s);
    svc.config(J(R"({"page_size":3})"));
    inject(104);  // a second page waits behind the first
    // The unsent local op on the same entity is what makes the pull put change 102 off instead of
    // writing over the row.
    dev.exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
             "('personal:u1', 'collections', 'c102', 'upsert', '{\"set\":{},\"unset\":[]}', 1)");
    auto r = pull();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->caught_up);
    EXPECT_TRUE(r->applied);
    EXPECT_EQ(dev.cursor(scope), 101);
    // The page of three says more is waiting, but asking again from 101 would bring the same
    // deferred change back, so the paging stops after one request.
    EXPECT_EQ(pulls(), 1u);
    // A change behind the deferred one is still applied and reported, although the cursor has not
    // reached it.
    EXPECT_EQ(dev.events("sync:remote-applied").at(0)["entityIds"], J(R"(["c101","c103"])"));

    // Once the local op is gone, 102 arrives and 103 is skipped by its order number.
    dev.exec("DELETE FROM outbox");
    svc.clear_journal();
    auto next = pull();
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->caught_up);
    EXPECT_EQ(dev.cursor(scope), 104);
    EXPECT_EQ(svc.journal().at(0)["query"], J(R"([["since","101"]])"));
    // The page after 101 holds 102, 103 and 104. The row of c103 already has order number 103, so
    // the event names only the other two.
    EXPECT_EQ(dev.events("sync:remote-applied").at(1)["entityIds"], J(R"(["c102","c104"])"));
}

// The first answer moves the cursor from 0 to 7 and has_more asks for another page. The second
// brings 7 again, the cursor does not move, and the pull ends as caught up. Five copies are ready,
// but only two may be used.
TEST_F(Pull, PageThatDoesNotMoveTheCursorEndsThePaging) {
    // A service that keeps answering the same page with has_more would loop for ever.
    const Json page = J(R"({"changes":[{"entity_type":"collections","entity_id":"x","server_seq":7,"data":{}}],
                            "max_seq":9,"has_more":true})");
    svc.faults(Json::array({Json{{"json", page}, {"times", 5}}}));
    auto r = pull();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->caught_up);
    // The cursor follows the change it received, 7, and not the page's max_seq of 9: while
    // has_more is set, jumping to 9 could pass over changes that were not sent yet.
    EXPECT_EQ(dev.cursor(scope), 7);
    EXPECT_EQ(pulls(), 2u);
}

// An unknown entity type fails the pull as a whole. It stands between two good changes, and the
// cursor still does not count the first, so the next pull asks from 0 again and meets the same
// change.
TEST_F(Pull, BadPagesApplyNothing) {
    inject(1);
    inject(2, "gadgets", "g2");
    inject(3);
    auto r = pull();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "server: local db: unknown entity type from wire: gadgets");
    EXPECT_EQ(dev.cursor(scope), 0);
    // Every later pull stops at the same change.
    EXPECT_EQ(pull().error().display(), "server: local db: unknown entity type from wire: gadgets");

    // Each answer breaks the expected shape in another place: a missing list, a flag of the wrong
    // type, and a second change without its type. In the last two the change for "z" is well
    // formed, so its absence afterwards shows that the page is decoded completely before anything
    // is written.
    struct Case {
        std::string answer, display;
    } cases[] = {
        {R"({"max_seq":3})", "server: bad response body: missing field `changes`"},
        {R"({"changes":[{"entity_type":"collections","entity_id":"z","server_seq":9}],"has_more":"yes"})",
         R"(server: bad response body: invalid type: string "yes", expected a boolean)"},
        {R"({"changes":[{"entity_type":"collections","entity_id":"z","server_seq":9},{"entity_id":"q"}]})",
         "server: bad response body: missing field `entity_type`"},
    };
    for (const auto& c : cases) {
        // The queued answer replaces the service's own page for one pull, so the gadget change
        // injected above does not get in the way.
        svc.faults(Json::array({Json{{"json", J(c.answer)}}}));
        auto bad = pull();
        ASSERT_FALSE(bad.has_value()) << c.answer;
        EXPECT_EQ(bad.error().display(), c.display);
        EXPECT_TRUE(dev.rows("SELECT id FROM collections WHERE id = 'z'").empty()) << c.answer;
    }
    svc.faults(J(R"([{"status":503,"body":"down"}])"));
    // For an HTTP failure the message carries the status, its reason phrase and the body.
    EXPECT_EQ(pull().error().display(), "server: 503 Service Unavailable: down");
    EXPECT_EQ(dev.cursor(scope), 0);
}

// Without an open account database the pull has to come back as an error; an empty outcome would
// look like a scope that has nothing new.
TEST_F(Pull, ClosedDatabaseIsALocalDbFailure) {
    ASSERT_TRUE(dev.db->close_current().has_value());
    auto r = pull();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "server: local db: sync db unavailable (failed to open or locked)");
}

// ---- two devices ----

TEST(TwoDevices, WhatOneWritesTheOtherReadsBackEqual) {
    SyncStandIn svc;
    svc.token("tok", "u1");
    Device a("u1"), b("u1");
    const std::string scope = "personal:u1";
    // Both devices sign in as the same user and differ only in the client id, so they share one
    // scope on the service.
    auto target = [&](const std::string& client) { return CloudTarget::new_personal(svc.auth("tok", client, "u1")); };

    // Device A writes two records and a child, then pushes its outbox.
    for (auto [id, parent, title] : {std::tuple{"r1", "", "Board"}, {"r2", "r1", "Task"}, {"r3", "", "Note é"}}) {
        // An empty parent text in the table above stands for "no parent" and becomes nullopt; only
        // r2 has one, r1.
        records::RecordInput in{id, "item", parent[0] ? std::optional<std::string>(parent) : std::nullopt,
                                std::nullopt, Json{{"title", title}, {"n", 1}}};
        // Only success or failure matters here, so the result of the upsert is reduced to an
        // expected without a value, and with() records the error text.
        a.with([&](Connection& c) -> std::expected<void, std::string> {
            auto w = records::upsert_record(c, scope, "ext.boards", in);
            if (!w) return std::unexpected(w.error());
            return {};
        });
    }
    auto pushed = engine::drain_outbox(a.app.app(), target("A"), scope, 200, false);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().display();
    // Ops that the service accepted are taken out of the outbox, so an empty table means all three
    // records were sent.
    EXPECT_EQ(a.rows("SELECT COUNT(*) FROM outbox"), std::vector<std::string>{"0"});

    // Device B pulls and holds the same rows.
    auto pulled = engine::pull_to_head(b.app.app(), scope, target("B"));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    // The records as the records store lists them, and their sync bookkeeping.
    auto listed = [&](Device& d) {
        // If listing failed on both devices, the two "<failed>" texts would compare equal, but
        // with() has failed the test by then.
        auto r = d.with([&](Connection& c) { return records::list_records(c, scope, "ext.boards", {}, {}); });
        return r ? Json(*r).dump() : std::string("<failed>");
    };
    // In SQL a single NULL makes a whole || chain NULL, so a row without server_seq would lose all
    // its columns; IFNULL keeps the others visible.
    const std::string q =
        "SELECT id || '|' || extension_id || '|' || version || '|' || IFNULL(server_seq, 'NULL') || '|' || deleted "
        "FROM extension_documents ORDER BY id";
    EXPECT_EQ(listed(b), listed(a));
    // This compares version and server_seq too, so A after its push and B after its pull have to
    // agree on them.
    EXPECT_EQ(b.rows(q), a.rows(q));
    // Two empty tables would also be equal; the count rules that out.
    EXPECT_EQ(b.rows(q).size(), 3u);
    // The non-ASCII letter must come through push, service and pull unchanged, and the dump writes
    // it unescaped.
    EXPECT_NE(listed(b).find("Note \u00e9"), std::string::npos) << listed(b);

    // A tombstone and an edit travel the same way.
    a.with([&](Connection& c) { return records::tombstone_extension_record(c, scope, "ext.boards", "r3"); });
    a.with([&](Connection& c) -> std::expected<void, std::string> {
        auto w = records::upsert_record(c, scope, "ext.boards",
                                        records::RecordInput{"r1", "item", std::nullopt, std::nullopt,
                                                             Json{{"title", "Board 2"}, {"n", 2}}});
        if (!w) return std::unexpected(w.error());
        return {};
    });
    ASSERT_TRUE(engine::drain_outbox(a.app.app(), target("A"), scope, 200, false).has_value());
    ASSERT_TRUE(engine::pull_to_head(b.app.app(), scope, target("B")).has_value());
    EXPECT_EQ(listed(b), listed(a));
    EXPECT_EQ(b.rows(q), a.rows(q));
    // The deleted record stays on B as a row with its flag set; it is not removed from the table.
    EXPECT_EQ(b.rows("SELECT deleted FROM extension_documents WHERE id = 'r3'"), std::vector<std::string>{"1"});
    // B's cursor equals the service's head, so nothing is left over for another pull.
    EXPECT_EQ(b.cursor(scope), svc.state(scope)["head"].get<std::int64_t>());
}

// One workspace has three names here: "wa" on A, "wb" on B and "uid-srv1" on the service. The push
// has to turn the first into the third, and the pull the third into the second; an untranslated id
// would miss B's row.
TEST(TwoDevices, WorkspaceRecordAndItsTombstoneReachTheOtherDevicesRow) {
    SyncStandIn svc;
    svc.token("tok", "u1");
    Device a("u1"), b("u1");
    // Each device keeps the shared workspace under its own local id.
    auto target = [&](const std::string& client) {
        // The id contains a space, which has to survive the request: the state is read back below
        // under "workspace:srv 1".
        return CloudTarget::new_workspace(svc.auth("tok", client, "u1"), "srv 1", "uid-srv1");
    };
    a.exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('wa', 'Old', 1)");
    b.exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('wb', 'Old', 1)");
    // The row itself is changed with plain SQL, and this appends the matching op under A's local
    // id, as the push expects to find it.
    auto queue = [&](const std::string& op, const Json& fields) {
        a.with([&](Connection& c) { return store::append_outbox(c, "wa", "workspaces", "wa", op, fields, std::nullopt); });
    };
    a.exec("UPDATE workspaces SET name = 'Renamed' WHERE id = 'wa'");
    queue("upsert", J(R"({"set":{"name":"Renamed"},"unset":[]})"));
    ASSERT_TRUE(engine::drain_outbox(a.app.app(), target("A"), "wa", 200, false).has_value());
    EXPECT_EQ(svc.state("workspace:srv 1")["entities"].at(0)["entity_id"], "uid-srv1");
    ASSERT_TRUE(engine::pull_to_head(b.app.app(), "wb", target("B")).has_value());
    EXPECT_EQ(b.rows("SELECT name || ' ' || deleted FROM workspaces WHERE id = 'wb'"),
              std::vector<std::string>{"Renamed 0"});

    a.exec("UPDATE workspaces SET deleted = 1 WHERE id = 'wa'");
    // A delete carries no fields, so the op is queued with JSON null.
    queue("delete", nullptr);
    ASSERT_TRUE(engine::drain_outbox(a.app.app(), target("A"), "wa", 200, false).has_value());
    auto pulled = engine::pull_to_head(b.app.app(), "wb", target("B"));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    // The tombstone only sets the flag; the name from the earlier rename is kept.
    EXPECT_EQ(b.rows("SELECT name || ' ' || deleted FROM workspaces WHERE id = 'wb'"),
              std::vector<std::string>{"Renamed 1"});
    // The event names the service's id and not "wb", so a listener cannot find the workspace by
    // its local id here.
    EXPECT_EQ(b.events("sync:remote-applied").back()["entityIds"], J(R"(["uid-srv1"])"));
}

}  // namespace
}  // namespace quorvy::sync
