// Team access areas, row side: ids, marks, stamps, removal with unsynced
// children and local ops, stored state, and area bootstrap pages.
#include "sync/engine/access_reconcile.hpp"
#include "sync/engine/access_rows.hpp"
#include "sync_apply/support.hpp"

namespace quorvy::sync::apply_testing {
namespace {

// The prefix matters more than the name: calls made with a "personal:" scope in the tests below
// change nothing, while "team:" scopes get stamps and removals.
constexpr const char* kTeam = "team:t1";

// Accepted input is a JSON integer, or a string made of one optional sign and decimal digits
// alone. A value outside the signed 64-bit range gives no id instead of wrapping:
// 9223372036854775807 is read, 9223372036854775808 is not, whether it comes as a number or as a
// string. Blanks, exponents and fractions are refused, not trimmed or rounded.
TEST(AsId, IntegersAndDecimalStringsWithinSigned64Bits) {
    const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
        {"12", 12},
        {R"("12")", 12},
        {R"("+12")", 12},
        {R"("-3")", -3},
        {"-3", -3},
        {R"("9223372036854775807")", INT64_MAX},
        {R"("-9223372036854775808")", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {R"("9223372036854775808")", std::nullopt},
        {R"("12a")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("-")", std::nullopt},
        {R"("+-1")", std::nullopt},
        {R"(" 12")", std::nullopt},
        {R"("1e3")", std::nullopt},
        {"12.5", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[12]", std::nullopt},
        {R"({"id":12})", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(access_rows::as_id(J(in)), want) << in;
}

// A change yields a mark when its entity_id is a string and it either has an access_area_id member
// or has access_lost set to true. So "b" (neither), "e" ("yes" is not true), the numeric id, the
// missing id and the bare string are passed over. An unusable member value does not drop the mark:
// 2.5 counts as a null area, and the server_seq "6" counts as none.
TEST(AccessMarks, ReadFromRawChangesInOrder) {
    auto marks = access_rows::marks_of(J(R"([
        {"entity_id":"a","access_area_id":"7","server_seq":4},
        {"entity_id":"b","server_seq":5},
        {"entity_id":"c","access_area_id":null,"server_seq":"6"},
        {"entity_id":"d","access_lost":true,"server_seq":7},
        {"entity_id":"e","access_lost":"yes"},
        {"entity_id":5,"access_area_id":1},
        {"access_area_id":1},
        "not a change",
        {"entity_id":"f","access_area_id":2.5,"access_lost":false}
    ])"));
    std::vector<std::string> seen;
    for (const auto& m : marks) {
        // The area is an optional inside an optional, because an absent member and a null one mean
        // different things: absent says nothing about the area, null clears it. The outer level
        // must be tested before the inner one is read.
        std::string area = !m.access_area ? "absent" : !*m.access_area ? "null" : std::to_string(**m.access_area);
        seen.push_back(m.entity_id + " " + area + " " + (m.access_lost ? "lost" : "-") + " " +
                       (m.server_seq ? std::to_string(*m.server_seq) : "none"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a 7 - 4", "c null - none", "d absent lost 7", "f null - none"}));
    // An object at the top level, even one that wraps a changes list, gives no marks and no error;
    // the caller has to pass the array itself.
    EXPECT_TRUE(access_rows::marks_of(J(R"({"changes":[]})")).empty());
}

class AccessRows : public DbFixture {
protected:
    // Inserts one row directly, past the apply code, so a test can set up any mix of parent, order
    // number and area. An empty optional becomes SQL NULL. Values are pasted into the statement
    // unescaped, so ids and scopes must not contain a quote.
    void row(std::string_view id, std::string_view scope, std::optional<std::string_view> parent,
             std::optional<std::int64_t> seq, std::optional<std::int64_t> area) {
        auto q = [](std::optional<std::string_view> v) { return v ? "'" + std::string(*v) + "'" : std::string("NULL"); };
        auto n = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("NULL"); };
        exec("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, updated_at, "
             "server_seq, access_area_id) VALUES ('" + std::string(id) + "', '" + std::string(scope) +
             "', 'board', 'card', " + q(parent) + ", 1, " + n(seq) + ", " + n(area) + ")");
    }
    // IFNULL is needed because joining text with NULL in SQLite gives NULL for the whole
    // expression, which would lose the id as well. The sort by id makes the result comparable as a
    // list.
    std::vector<std::string> areas() {
        return column("SELECT id || ' ' || IFNULL(access_area_id, 'NULL') FROM extension_documents ORDER BY id");
    }
    std::vector<std::string> ids() { return column("SELECT id FROM extension_documents ORDER BY id"); }
};

// A stamp is written only where scope, id and order number all match, since a row at another
// number does not hold the state that the mark describes.
TEST_F(AccessRows, AfterApplyStampsOnlyRowsAtTheMarkedOrderNumber) {
    row("a", kTeam, {}, 4, {});
    row("b", kTeam, {}, 5, 1);
    row("c", kTeam, {}, 6, 2);
    row("d", kTeam, {}, 7, 3);
    row("e", "personal:u", {}, 8, {});
    // Traced: "a" is at 4 and gets 9; "b" is at 5 and its null area clears the 1; "c" is at 6, not
    // 99, and keeps 2; "d" has a mark without a number and keeps 3; "e" matches on number but
    // belongs to another scope.
    auto marks = access_rows::marks_of(J(R"([
        {"entity_id":"a","access_area_id":9,"server_seq":4},
        {"entity_id":"b","access_area_id":null,"server_seq":5},
        {"entity_id":"c","access_area_id":9,"server_seq":99},
        {"entity_id":"d","access_area_id":9},
        {"entity_id":"e","access_area_id":9,"server_seq":8}
    ])"));
    ASSERT_TRUE(access_rows::after_apply(conn, kTeam, marks));
    EXPECT_EQ(areas(), (std::vector<std::string>{"a 9", "b NULL", "c 2", "d 3", "e NULL"}));
    // Here scope, id and number 8 all match for "e", and still no stamp is written: a personal
    // scope has no areas, so the call succeeds without touching the row.
    ASSERT_TRUE(access_rows::after_apply(conn, "personal:u", marks));
    EXPECT_EQ(areas().back(), "e NULL");
}

// Removing a row also takes descendants in the same scope that have neither an order number nor an
// area, level by level. Such rows exist only locally and would otherwise be left under a parent
// that is gone. One that has either value stays, as does a child in another scope.
TEST_F(AccessRows, RemovalTakesUnsyncedChildrenAndLocalOps) {
    row("p", kTeam, {}, 5, 1);
    row("c1", kTeam, "p", {}, {});   // never acknowledged, no area: goes
    row("g1", kTeam, "c1", {}, {});  // its child: goes
    row("c2", kTeam, "p", 3, {});    // acknowledged once: stays
    row("c3", kTeam, "p", {}, 2);    // its own area: stays
    row("o1", "team:t2", "p", {}, {});
    queue(kTeam, "extension_documents", "g1");
    queue(kTeam, "extension_documents", "c2");
    // Only "p" is asked for; "c1" is found as its child and "g1" as the child of "c1", and the
    // returned ids list parents before children. The op of "g1" goes with its row, while the op of
    // "c2" survives because its row does.
    auto removed = access_rows::remove_rows(conn, kTeam, {"p"});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->ids, (std::vector<std::string>{"p", "c1", "g1"}));
    EXPECT_TRUE(removed->dropped_edits);
    EXPECT_EQ(ids(), (std::vector<std::string>{"c2", "c3", "o1"}));
    EXPECT_EQ(column("SELECT entity_id FROM outbox"), std::vector<std::string>{"c2"});

    // a parked op counts as a dropped edit too; no op at all does not
    row("q", kTeam, {}, 6, 1);
    exec("INSERT INTO outbox_parked (seq, workspace_id, entity_type, entity_id, op, fields, created_at, parked_at, "
         "http_status, reason) VALUES (1, 'team:t1', 'extension_documents', 'q', 'upsert', '{}', 1, 1, 422, 'x')");
    EXPECT_TRUE(access_rows::remove_rows(conn, kTeam, {"q"})->dropped_edits);
    EXPECT_EQ(count("SELECT count(*) FROM outbox_parked"), 0);
    EXPECT_FALSE(access_rows::remove_rows(conn, kTeam, {"c3"})->dropped_edits);
    // An empty id list is a valid request that succeeds with an empty result, so callers need no
    // check of their own.
    auto none = access_rows::remove_rows(conn, kTeam, {});
    EXPECT_TRUE(none->ids.empty());
    EXPECT_FALSE(none->dropped_edits);
}

// The same two marks are passed for both scopes, so the scope argument alone decides what goes:
// "b" has a lost mark and a row in personal:u, yet the call for that scope leaves it in place.
TEST_F(AccessRows, BeforeApplyRemovesLostRowsOfTeamScopesOnly) {
    row("a", kTeam, {}, 5, 1);
    row("b", "personal:u", {}, 5, 1);
    auto marks = access_rows::marks_of(J(R"([{"entity_id":"a","access_lost":true},{"entity_id":"b","access_lost":true}])"));
    auto personal = access_rows::before_apply(conn, "personal:u", marks);
    EXPECT_TRUE(personal->ids.empty());
    // b is no row of the team: nothing removed, nothing reported
    auto team = access_rows::before_apply(conn, kTeam, marks);
    EXPECT_EQ(team->ids, (std::vector<std::string>{"a"}));
    EXPECT_EQ(ids(), std::vector<std::string>{"b"});
}

// Rows without an area are never outside, so "n" is missing from each result. An empty set of
// visible areas means that nothing is visible and returns all stamped rows of the team; it does
// not switch the filter off.
TEST_F(AccessRows, RowsOutsideTheVisibleAreas) {
    row("a1", kTeam, {}, 1, 1);
    row("a2", kTeam, {}, 2, 2);
    row("a3", kTeam, {}, 3, 3);
    row("n", kTeam, {}, 4, {});
    row("x", "team:t2", {}, 5, 1);
    EXPECT_EQ(*access_rows::rows_outside(conn, kTeam, {2}), (std::vector<std::string>{"a1", "a3"}));
    EXPECT_EQ(*access_rows::rows_outside(conn, kTeam, {}), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_TRUE(access_rows::rows_outside(conn, kTeam, {1, 2, 3})->empty());
}

TEST_F(AccessRows, StoredStateRoundTripAndForget) {
    // The result has two levels: the outer one tells whether the query worked, the inner one
    // whether a state is stored. No stored state is a success with an empty inner value.
    EXPECT_FALSE(access_rows::stored(conn, kTeam)->has_value());
    ASSERT_TRUE(access_rows::store(conn, kTeam, 4, {7, 3}));
    EXPECT_EQ(one("SELECT access_rev || ' ' || areas FROM team_access_state"), "4 [3,7]");
    auto back = access_rows::stored(conn, kTeam);
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->access_rev, 4);
    EXPECT_EQ((*back)->areas, (std::set<std::int64_t>{3, 7}));
    ASSERT_TRUE(access_rows::store(conn, kTeam, 5, {}));
    EXPECT_EQ(one("SELECT access_rev || ' ' || areas FROM team_access_state"), "5 []");

    // An areas text that is not an array of integers reads as an empty set as a whole: the 1 in
    // [1,"2"] is not kept. The stored state itself still counts as present, since its inner value
    // can be read here.
    for (const char* bad : {"[1,\"2\"]", "{}", "nonsense", "[1.5]"}) {
        exec(std::string("UPDATE team_access_state SET areas = '") + bad + "'");
        EXPECT_TRUE((*access_rows::stored(conn, kTeam))->areas.empty()) << bad;
    }

    row("a", kTeam, {}, 1, 1);
    row("b", "team:t2", {}, 1, 1);
    // Forgetting removes the stored state and clears the stamps of that team's rows, but keeps the
    // rows. The row of team:t2 keeps its area 1.
    ASSERT_TRUE(access_rows::forget(conn, kTeam));
    EXPECT_EQ(areas(), (std::vector<std::string>{"a NULL", "b 1"}));
    EXPECT_FALSE(access_rows::stored(conn, kTeam)->has_value());
}

TEST_F(AccessRows, AreaPageAppliesLiveRecordsAndStampsThem) {
    row("held", kTeam, {}, 9, {});
    row("busy", kTeam, {}, 1, {});
    queue(kTeam, "extension_documents", "busy");
    std::vector<Json> page = {
        J(R"({"entity_type":"extension_documents","entity_id":"new","server_seq":3,"data":{"t":1}})"),
        J(R"({"entity_type":"extension_documents","entity_id":"held","server_seq":9,"data":{"t":2}})"),
        J(R"({"entity_type":"extension_documents","entity_id":"busy","server_seq":4,"data":{"t":3}})"),
        J(R"({"entity_type":"extension_documents","entity_id":"gone","server_seq":5,"deleted":true})"),
        J(R"({"entity_type":"collections","entity_id":"col","server_seq":6,"data":{}})"),
        J(R"({"entity_id":"no type"})"),
        J(R"({"entity_type":"extension_documents","entity_id":"bad","version":"one"})"),
        J(R"(17)"),
    };
    // Traced: "new" is written and stamped 4; "held" is already at 9, so it is not rewritten but
    // is still stamped; "busy" has a queued op and gets neither. The tombstone, the other entity
    // type and the three unreadable entries are passed over without failing the page. The returned
    // list names only rows that were written, which is why "held" is missing from it.
    auto applied = access_reconcile::apply_area_page(conn, kTeam, 4, page);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, std::vector<std::string>{"new"});
    EXPECT_EQ(areas(), (std::vector<std::string>{"busy NULL", "held 4", "new 4"}));
    EXPECT_EQ(count("SELECT count(*) FROM collections"), 0);
}

}  // namespace
}  // namespace quorvy::sync::apply_testing
