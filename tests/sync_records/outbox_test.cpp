// Outbox rows: the size cap, ids, field diffs and the shared JSON comparison.
#include <regex>

#include "common/json_compare.hpp"
#include "common/uuid.hpp"
#include "sync_records/support.hpp"

namespace quorvy::sync::records_testing {
namespace {

// fields {"set":{"v":"xxx..."},"unset":[]} of exactly `bytes` bytes.
Json fields_of_size(std::size_t bytes) {
    // The frame without a value is 27 bytes, so a request for 250000 puts 249973 characters in v.
    // The size must be at least 27, because the unsigned subtraction below would wrap. Each x is
    // one byte and needs no escape.
    const std::size_t overhead = std::string(R"({"set":{"v":""},"unset":[]})").size();
    Json set = Json::object();
    set["v"] = std::string(bytes - overhead, 'x');
    Json f = Json::object();
    f["set"] = set;
    f["unset"] = Json::array();
    // Checks the helper itself, since the cap test depends on an exact size.
    EXPECT_EQ(compact(f).size(), bytes);
    return f;
}

using Outbox = StoreFixture;

// The cap is inclusive: 250000 bytes are queued and 250001 are not. Going over is no error, so
// both calls succeed and the report is where a caller learns of the loss.
TEST_F(Outbox, CapAcceptsTheBoundaryAndDropsOneByteMoreWithAReport) {
    store::WriteReport report;
    ASSERT_TRUE(store::append_outbox(conn, "w", "collections", "c1", "upsert", fields_of_size(250000), 3, &report));
    ASSERT_TRUE(store::append_outbox(conn, "w", "collections", "c2", "upsert", fields_of_size(250001), 3, &report));
    EXPECT_EQ(column("SELECT entity_id FROM outbox"), std::vector<std::string>{"c1"});
    // SQLite's length counts characters, which equals the byte count here because the text is
    // plain ASCII.
    EXPECT_EQ(column("SELECT length(fields) || ' ' || base_version FROM outbox"),
              std::vector<std::string>{"250000 3"});
    ASSERT_EQ(report.dropped.size(), 1u);
    EXPECT_EQ(report.dropped[0].workspace_id, "w");
    EXPECT_EQ(report.dropped[0].entity_type, "collections");
    EXPECT_EQ(report.dropped[0].entity_id, "c2");
    EXPECT_EQ(report.dropped[0].bytes, 250001u);
}

TEST_F(Outbox, DeleteRowsAndNullBaseVersions) {
    // The report argument is optional and is left out here. A delete carries no fields, but it
    // keeps the version it was based on.
    ASSERT_TRUE(store::append_outbox(conn, "w", "requests", "r", "delete", Json(nullptr), 7));
    // Without an old value the diff puts the whole item under set. An empty base version is stored
    // as NULL, not as 0.
    ASSERT_TRUE(store::append_outbox(conn, "w", "requests", "n", "upsert", store::field_diff(nullptr, J(R"({"a":1})")),
                                     std::nullopt));
    EXPECT_EQ(outbox(), (std::vector<std::string>{"requests r delete null 7",
                                                  R"(requests n upsert {"set":{"a":1},"unset":[]} NULL)"}));
}

TEST_F(Outbox, DatabaseRefusalIsPrefixed) {
    // The op "merge" gets as far as the table, whose CHECK constraint refuses it. The caller
    // receives the database's own message behind a fixed prefix.
    auto r = store::append_outbox(conn, "w", "requests", "r", "merge", Json(nullptr), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("outbox append failed: ")) << r.error();
    EXPECT_NE(r.error().find("CHECK constraint failed"), std::string::npos) << r.error();
}

TEST(EntityId, UsableIdsStayAndOthersGetAVersion7Uuid) {
    // The third group begins with the version digit 7, and the fourth with 8, 9, a or b, which is
    // the UUID variant.
    const std::regex v7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    Json n = J(R"({"id":42,"x":1})");
    // A numeric id is returned as text while the item keeps its number.
    EXPECT_EQ(*store::entity_id(n), "42");
    EXPECT_EQ(compact(n), R"({"id":42,"x":1})");
    Json s = J(R"({"id":"abc"})");
    EXPECT_EQ(*store::entity_id(s), "abc");
    // Empty, null, absent and boolean ids are unusable. The generated id is also written into the
    // item, so the item and its row agree.
    for (const char* text : {R"({"id":"","x":1})", R"({"id":null,"x":1})", R"({"x":1})", R"({"id":true,"x":1})"}) {
        Json item = J(text);
        const std::string id = *store::entity_id(item);
        EXPECT_TRUE(std::regex_match(id, v7)) << id;
        EXPECT_EQ(item["id"], id) << text;
    }
    Json missing = J(R"({"x":1})");
    (void)store::entity_id(missing);
    EXPECT_EQ(missing.begin().key(), "x");  // a new member goes last
    Json arr = J("[1]");
    // An array has no place for an id, so each call makes a new one and leaves the value alone.
    EXPECT_NE(*store::entity_id(arr), *store::entity_id(arr));
    EXPECT_EQ(compact(arr), "[1]");
}

TEST(Uuid, Version4LayoutAndOrderOfVersion7) {
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(*common::uuid_v4(), v4));
    EXPECT_NE(*common::uuid_v4(), *common::uuid_v4());
    const std::string a = *common::uuid_v7();
    // The first 12 hex digits are the millisecond clock: later ids never sort before.
    EXPECT_LE(a.substr(0, 13), common::uuid_v7()->substr(0, 13));
}

// The diff works on top-level members: a changed nested object is sent whole, as a is in the
// second case. Removed members are listed in the order of the old value, and a new value that is
// not an object is wrapped under __value.
TEST(FieldDiff, Vectors) {
    struct Case {
        // The text "null" is a different case from nullptr: an old value that exists but is JSON
        // null. Both give a diff with the full new value.
        const char* old;  // nullptr: absent
        const char* updated;
        const char* want;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", R"({"a":1,"c":3})", R"({"set":{"c":3},"unset":["b"]})"},
        {R"({"a":{"x":1}})", R"({"a":{"x":2}})", R"({"set":{"a":{"x":2}},"unset":[]})"},
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", R"({"set":{},"unset":[]})"},
        {nullptr, R"({"a":1})", R"({"set":{"a":1},"unset":[]})"},
        {R"({"a":1})", "[1,2]", R"({"set":{"__value":[1,2]},"unset":[]})"},
        {"null", R"({"b":1,"a":2})", R"({"set":{"b":1,"a":2},"unset":[]})"},
        {R"({"a":1})", R"({"a":1.0})", R"({"set":{"a":1.0},"unset":[]})"},
        {R"({"z":1,"y":2,"x":3})", R"({"q":[2,1]})", R"({"set":{"q":[2,1]},"unset":["z","y","x"]})"},
    };
    for (const auto& c : cases) {
        const Json updated = J(c.updated);
        const Json old = c.old ? J(c.old) : Json();
        EXPECT_EQ(compact(store::field_diff(c.old ? &old : nullptr, updated)), c.want) << c.updated;
    }
}

TEST(JsonCompare, MemberOrderIgnoredNumberFormKept) {
    using common::json::deep_equal;
    EXPECT_TRUE(deep_equal(J(R"({"a":1,"b":[1,{"c":2,"d":3}]})"), J(R"({"b":[1,{"d":3,"c":2}],"a":1})")));
    // Numbers compare by how they are written, so 1 and 1.0 differ. The same rule keeps 1.5 and
    // 1.50 apart below, and a field diff reports such a change.
    EXPECT_FALSE(deep_equal(J("1"), J("1.0")));
    EXPECT_FALSE(deep_equal(J("[1,2]"), J("[2,1]")));
    EXPECT_FALSE(deep_equal(J(R"({"a":1})"), J(R"({"a":1,"b":2})")));
    EXPECT_TRUE(deep_equal(J("1.50"), J("1.50")));
    EXPECT_FALSE(deep_equal(J("1.5"), J("1.50")));
    // This is 2 to the power of 64, one more than an unsigned 64-bit integer can hold. It must
    // still compare equal to itself.
    EXPECT_TRUE(deep_equal(J("18446744073709551616"), J("18446744073709551616")));
    EXPECT_FALSE(deep_equal(J("null"), J("0")));
}

}  // namespace
}  // namespace quorvy::sync::records_testing
