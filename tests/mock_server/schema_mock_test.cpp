// Documents generated from data schemas: the name rules, templates, coercion,
// arrays, references and the bounds that keep a bad schema small.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "mock_server/dataset.hpp"
#include "mock_server/schema_mock.hpp"

namespace {

using namespace quorvy::mock_server;
using Json = quorvy::common::json::Json;

// Version 4 UUIDs in lower case: the third group must start with 4 and the fourth with 8, 9, a or
// b, so an identifier with random digits in those places does not pass.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex kEmail("^[a-z]+[0-9]{1,3}@example\\.com$");
// Two capitalised words. The leaf table applies this to "cityName", because a name of that form
// gets a person's full name as its sample text.
const std::regex kFullName("^[A-Z][a-z]+ [A-Z][a-z]+$");

// Takes a complete JSON array and wraps it as the "items" member before reading. A read error is
// thrown, so a mistake in a test's schema text fails that test with the reader's message instead
// of dereferencing an empty result.
SchemasDataset schemas(const std::string& items_json) {
    auto read = quorvy::common::read_json<SchemasDataset>(Json::parse(R"({"items":)" + items_json + "}"));
    if (!read) throw std::runtime_error(read.error());
    return *read;
}

// The document of schema "s" whose nodes are given as JSON.
Json document(const std::string& nodes_json, const std::string& extra = "") {
    // The extra text is pasted straight after the nodes value, so it has to begin with its own
    // comma, as in ,"rootType":"array".
    auto text = schema_mock::generate_for_schema_id("s", schemas(R"([{"id":"s","nodes":)" + nodes_json + extra + "}]"));
    return Json::parse(text);
}

// The value of a single node, which the tests name "v" (or any other name: the first member).
Json value_of(const std::string& node_json) { return document("[" + node_json + "]").begin().value(); }

TEST(SchemaMock, LeafValuesFollowTypeNameEnumAndTemplate) {
    auto string_matching = [](const std::regex& re) {
        // The expression is captured by copy because some rows pass a temporary regex that is gone
        // by the time the check runs. The is_string test comes first since get<std::string> throws
        // on other kinds of value.
        return [re](const Json& v) { return v.is_string() && std::regex_match(v.get<std::string>(), re); };
    };
    auto integer_in = [](std::int64_t lo, std::int64_t hi) {
        return [=](const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi; };
    };
    // Json equality treats 1000 and 1000.0 as equal, and type_name gives "number" for both, so the
    // is_number_float comparison is what tells an integer from a float.
    auto equals = [](Json expected) { return [expected](const Json& v) { 
        return v == expected && v.type_name() == expected.type_name() && v.is_number_float() == expected.is_number_float();
    }; };
    // Each row pairs one node with a check on its value. A node's value is trimmed before coercion
    // (" +7 " gives 7), but an enum entry is not (" true" gives false). Templates are expanded
    // first and coerced second: "{{$randomInt}} items" is no longer a number, so the integer is 0.
    // One unknown placeholder discards the whole template, even with a valid {{guid}} beside it. A
    // blank value counts as no value. 9223372036854775808 is one past the largest signed 64-bit
    // integer and gives 0.
    const std::vector<std::pair<std::string, std::function<bool(const Json&)>>> table = {
        {R"({"name":"userId"})", string_matching(kUuid)},
        {R"({"name":"user_id","type":"integer"})", integer_in(1, 9999)},
        {R"({"name":"paid","type":"integer"})", integer_in(1, 9999)},
        {R"({"name":"count","type":"integer"})", integer_in(0, 998)},
        {R"({"name":"cityName"})", string_matching(kFullName)},
        {R"({"name":"contactEmail"})", string_matching(kEmail)},
        {R"({"name":"homePhone"})", string_matching(std::regex(R"(^\+1-[2-9]\d{2}-\d{3}-\d{4}$)"))},
        {R"({"name":"price","type":"number"})", [](const Json& v) { return v.is_number_float() && v.get<double>() >= 0 && v.get<double>() < 1000; }},
        {R"({"name":"flag","type":"boolean"})", [](const Json& v) { return v.is_boolean(); }},
        {R"({"name":"n","type":"integer","value":"42"})", equals(42)},
        {R"({"name":"n","type":"integer","value":"4x2"})", equals(0)},
        {R"({"name":"n","type":"number","value":"1e3"})", equals(1000.0)},
        {R"({"name":"n","type":"number","value":"nan"})", equals(0)},
        {R"({"name":"n","type":"integer","value":" +7 "})", equals(7)},
        {R"({"name":"n","type":"integer","value":"9223372036854775808"})", equals(0)},
        {R"({"name":"b","type":"boolean","enum":["Yes","no"]})", [](const Json& v) { return v.is_boolean(); }},
        {R"({"name":"b","type":"boolean","enum":[" true"]})", equals(false)},
        {R"({"name":"b","type":"boolean","enum":["YES"]})", equals(true)},
        {R"({"name":"z","type":"null","value":"x"})", equals(nullptr)},
        {R"({"name":"s","value":"id-{{randomInt}}"})", string_matching(std::regex(R"(^id-\d{1,3}$)"))},
        {R"({"name":"n","type":"integer","value":"{{$randomInt}} items"})", equals(0)},
        {R"({"name":"g","value":"{{ $$guid }}"})", string_matching(kUuid)},
        {R"({"name":"t","type":"integer","value":"{{timestamp}}"})", integer_in(1600000000, 99999999999)},
        {R"({"name":"u","value":"{{randomUserName}}"})", string_matching(std::regex(R"(^user_\d{4,5}$)"))},
        {R"({"name":"e","value":"<{{randomEmail}}>"})", string_matching(std::regex(R"(^<[a-z]+\d{1,3}@example\.com>$)"))},
        // An unterminated or unknown placeholder falls back to sample text from the name.
        {R"({"name":"userEmail","value":"{{guid"})", string_matching(kEmail)},
        {R"({"name":"orderId","value":"{{nope}} {{guid}}"})", string_matching(kUuid)},
        {R"({"name":"v","value":"   "})", [](const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }},
    };
    // Many rows are drawn at random, so each is generated 20 times; a single draw could land
    // inside the expected range by luck.
    for (const auto& [node, holds] : table)
        for (int i = 0; i < 20; ++i) {
            const Json v = value_of(node);
            ASSERT_TRUE(holds(v)) << node << " gave " << v.dump();
        }
}

TEST(SchemaMock, CoercionOfTextToType) {
    // Here the text reaches coerce_type untrimmed, so " 5" gives 0 although a node value with
    // spaces is accepted. Numbers have two fallbacks: text that does not parse, such as "0x10",
    // gives the float 0.0, while "inf" and "1e400", which have no finite value, give the integer
    // 0. Only one sign is allowed, so "+-5" fails. An unknown type such as "uuid" leaves the text
    // as a string.
    const std::vector<std::tuple<const char*, const char*, Json>> table = {
        {"integer", "-12", -12},   {"integer", "+-5", 0},    {"integer", " 5", 0},   {"integer", "", 0},
        {"number", "5.", 5.0},     {"number", ".5", 0.5},    {"number", "+1.5", 1.5}, {"number", "0x10", 0.0},
        {"number", " 1", 0.0},     {"number", "inf", 0},     {"number", "1e400", 0},  {"number", "-infinity", 0},
        {"boolean", "True", true}, {"boolean", "1", true},   {"boolean", "on", false}, {"null", "x", nullptr},
        {"string", "7", "7"},      {"uuid", "abc", "abc"},
    };
    for (const auto& [type, text, expected] : table) {
        const Json got = schema_mock::coerce_type(type, text);
        EXPECT_EQ(got, expected) << type << " " << text;
        // Equality alone would let 0 pass for 0.0; comparing type() keeps the two numeric
        // fallbacks apart.
        EXPECT_EQ(got.type(), expected.type()) << type << " " << text << " gave " << got.dump();
    }
}

TEST(SchemaMock, ObjectsArraysAndNames) {
    // Same name twice: one member in the first position with the later value; nameless nodes are left out.
    const Json dup = document(R"([{"name":"a","value":"1"},{"name":"b","value":"2"},{"name":" a ","value":"3"},{"value":"x"},{"name":"  "}])");
    // Comparing the dumped text also checks member order. The third node's " a " is trimmed to
    // "a", so it replaces the value "1" but keeps the place ahead of "b".
    EXPECT_EQ(dup.dump(), R"({"a":"3","b":"2"})");

    // minItems without maxItems fixes the length, so 0 gives an empty array and not the two
    // elements used when neither bound is set.
    EXPECT_EQ(value_of(R"({"name":"v","type":"array","minItems":0,"children":[{"value":"x"}]})"), Json::array());
    // When the bounds contradict each other the minimum wins: 3 and 1 give three elements.
    EXPECT_EQ(value_of(R"({"name":"v","type":"array","minItems":3,"maxItems":1,"children":[{"value":"x"}]})"),
              Json::parse(R"(["x","x","x"])"));
    // With no children there is nothing to repeat, so the array is empty despite the default
    // length of two.
    EXPECT_EQ(value_of(R"({"name":"v","type":"array","children":[]})"), Json::array());
    // Several children become the members of one object, and that object is repeated; a single
    // child is repeated as a bare value.
    EXPECT_EQ(value_of(R"({"name":"v","type":"array","children":[{"name":"a","value":"1"},{"name":"b","value":"2"}]})"),
              Json::parse(R"([{"a":"1","b":"2"},{"a":"1","b":"2"}])"));
    std::set<std::size_t> lengths;
    // Both bounds are inclusive. If the three lengths are equally likely, the chance that 200
    // draws miss one is about 3 * (2/3)^200, far too small to make the test flaky.
    for (int i = 0; i < 200; ++i)
        lengths.insert(value_of(R"({"name":"v","type":"array","minItems":1,"maxItems":3,"children":[{"value":"x"}]})").size());
    EXPECT_EQ(lengths, (std::set<std::size_t>{1, 2, 3}));
    EXPECT_EQ(value_of(R"({"name":"v","type":"object","children":[{"name":"k","type":"integer","value":"5"}]})"),
              Json::parse(R"({"k":5})"));

    // A root array of one node holds bare values, of several nodes objects.
    EXPECT_EQ(document(R"([{"value":"x"}])", R"(,"rootType":"array")"), Json::parse(R"(["x","x"])"));
    EXPECT_EQ(document(R"([{"name":"a","value":"1"},{"name":"b","value":"2"}])", R"(,"rootType":"array")"),
              Json::parse(R"([{"a":"1","b":"2"},{"a":"1","b":"2"}])"));
    EXPECT_EQ(document("[]", R"(,"rootType":"array")"), Json::array());
    // The root type is matched with case, so "Array" is not an array root and the document stays
    // an object.
    EXPECT_EQ(document(R"([{"name":"a","value":"1"}])", R"(,"rootType":"Array")"), Json::parse(R"({"a":"1"})"));
}

TEST(SchemaMock, ReferencesEndAtCyclesDepthAndMissingSchemas) {
    // Every leaf has a fixed value and no array is involved, so the documents can be compared
    // exactly. Ids "twice" appear two times on purpose, and d0 to d9 form a chain one link longer
    // than the depth limit.
    const auto set = schemas(R"([
        {"id":"self","nodes":[{"name":"n","value":"1"},{"name":"me","type":"ref","refSchemaId":"self"}]},
        {"id":"a","nodes":[{"name":"b","type":"ref","refSchemaId":"b"}]},
        {"id":"b","nodes":[{"name":"a","type":"ref","refSchemaId":"a"}]},
        {"id":"dangling","nodes":[{"name":"x","type":"ref","refSchemaId":"nope"},{"name":"y","type":"ref"},{"name":"z","type":"ref","refSchemaId":""}]},
        {"id":"twice","nodes":[{"name":"v","value":"first"}]},
        {"id":"twice","nodes":[{"name":"v","value":"second"}]},
        {"id":"usesTwice","nodes":[{"name":"t","type":"ref","refSchemaId":"twice"}]},
        {"id":"d0","nodes":[{"name":"r","type":"ref","refSchemaId":"d1"}]},
        {"id":"d1","nodes":[{"name":"r","type":"ref","refSchemaId":"d2"}]},
        {"id":"d2","nodes":[{"name":"r","type":"ref","refSchemaId":"d3"}]},
        {"id":"d3","nodes":[{"name":"r","type":"ref","refSchemaId":"d4"}]},
        {"id":"d4","nodes":[{"name":"r","type":"ref","refSchemaId":"d5"}]},
        {"id":"d5","nodes":[{"name":"r","type":"ref","refSchemaId":"d6"}]},
        {"id":"d6","nodes":[{"name":"r","type":"ref","refSchemaId":"d7"}]},
        {"id":"d7","nodes":[{"name":"r","type":"ref","refSchemaId":"d8"}]},
        {"id":"d8","nodes":[{"name":"r","type":"ref","refSchemaId":"d9"}]},
        {"id":"d9","nodes":[{"name":"end","value":"deep"}]}
    ])");
    // The schema asked for by name does not count as visited; only references do. So "self" is
    // expanded once more before its inner "me" becomes null, and "a" goes through b and a again
    // before the second reference to b ends in null. From d0 the eighth reference opens d8, whose
    // own reference to d9 is the ninth, so "deep" never appears.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"self", R"({"n":"1","me":{"n":"1","me":null}})"},
        {"a", R"({"b":{"a":{"b":null}}})"},
        {"dangling", R"({"x":null,"y":null,"z":null})"},
        // The named schema is the first of its id; a reference finds the last.
        {"twice", R"({"v":"first"})"},
        {"usesTwice", R"({"t":{"v":"second"}})"},
        // Eight references deep, the ninth gives null.
        {"d0", R"({"r":{"r":{"r":{"r":{"r":{"r":{"r":{"r":{"r":null}}}}}}}}})"},
    };
    for (const auto& [id, expected] : table)
        EXPECT_EQ(Json::parse(schema_mock::generate_for_schema_id(id, set)).dump(), expected) << id;
}

TEST(SchemaMock, DocumentsArePrettyAndUnknownIdsAnswerAnError) {
    const auto set = schemas(R"([{"id":"s","nodes":[{"name":"a","value":"1"},{"name":"b","type":"integer","value":"2"}]}])");
    EXPECT_EQ(schema_mock::generate_for_schema_id("s", set), "{\n  \"a\": \"1\",\n  \"b\": 2\n}");
    // An unknown id is answered with a document, not an exception. The id is escaped on the way
    // in, so the quote in x"y leaves the result valid JSON.
    EXPECT_EQ(schema_mock::generate_for_schema_id("x\"y", set), "{\n  \"error\": \"Schema not found: x\\\"y\"\n}");
    EXPECT_EQ(schema_mock::generate_for_schema_id("s", SchemasDataset{}), "{\n  \"error\": \"Schema not found: s\"\n}");
}

// The document is written straight as text; it must be the pretty print of the
// value tree drawn from the same generator state (no UUIDs or clock, which do
// not come from that state).
TEST(SchemaMock, WrittenDocumentIsThePrettyPrintOfTheSameDraws) {
    // Covers escapes in names and values, extreme numbers, duplicate and nameless members, empty
    // containers and references. " id " is given the integer type because an id left as text would
    // be sampled as a UUID. A node added here must likewise draw only from the seeded generator,
    // or the two outputs will differ from run to run.
    const auto set = schemas(R"([
        {"id":"mix","nodes":[
            {"name":" id ","type":"integer"},{"name":"customerName"},{"name":"email"},{"name":"city"},
            {"name":"price","type":"number"},{"name":"big","type":"number","value":"1e300"},
            {"name":"neg","type":"number","value":"-0"},{"name":"tenth","type":"number","value":"0.1"},
            {"name":"nan","type":"number","value":"nan"},{"name":"ok","type":"boolean","enum":["Yes","no"]},
            {"name":"none","type":"null"},{"name":"t","value":"id-{{randomInt}} {{ $$randomFloat }} {{randomPhoneNumber}}"},
            {"name":"bad","value":"{{nope}}"},{"name":"esc\"\\\n\t\u0001\u007f","value":"\"q\"\b\f\r\u001f é ☃ 😀"},
            {"name":""},{"value":"unnamed"},
            {"name":"obj","type":"object","children":[]},
            {"name":"list","type":"array","minItems":3,"maxItems":6,"children":[
                {"name":"sku","value":"sku-{{randomInt}}"},{"name":"qty","type":"integer"}]},
            {"name":"bare","type":"array","children":[{"type":"integer"}]},
            {"name":"empty","type":"array","minItems":0,"children":[{"value":"x"}]},
            {"name":"childless","type":"array","minItems":4},
            {"name":"dup","type":"object","children":[{"name":"a","value":"1"},{"name":"b"},{"name":" a","value":"2"}]},
            {"name":"me","type":"ref","refSchemaId":"mix"},{"name":"other","type":"ref","refSchemaId":"roots"},
            {"name":"gone","type":"ref","refSchemaId":"missing"}]},
        {"id":"roots","rootType":"array","nodes":[{"name":"a","type":"array","children":[{"name":"w"},{"name":"n","type":"number"}]}]},
        {"id":"none","rootType":"array","nodes":[]},
        {"id":"blank","nodes":[]}
    ])");
    for (const char* id : {"mix", "roots", "none", "blank"}) {
        // The iterator is dereferenced at once, so each id in the loop has to exist in the set
        // above.
        const SchemaItem& item = *std::find_if(set.items.begin(), set.items.end(), [&](const auto& i) { return i.id == id; });
        for (std::uint64_t seed = 1; seed <= 20; ++seed) {
            // Two generators with the same seed, each with its own context, let both walks start
            // from the same state without using up each other's draws. One extra draw or a
            // different order in either walk would shift the values that follow.
            schema_mock::Rng tree_rng(seed), text_rng(seed);
            schema_mock::Context tree_ctx(set, tree_rng), text_ctx(set, text_rng);
            const std::string expected = schema_mock::generate_schema_item(item, tree_ctx).dump(2);
            // The writer returns an optional, so a refused document also fails this comparison.
            EXPECT_EQ(schema_mock::write_schema_item(item, text_ctx), expected) << id << " seed " << seed;
        }
    }

    // Text the JSON writer refuses fails the document, which then reads {}.
    SchemasDataset broken;
    // The dataset is filled by hand because the byte 0xff is not valid UTF-8 and JSON text holding
    // it would not parse. The space after \xff matters: without it the b of "byte" would be read
    // as another hex digit.
    broken.items.push_back({"s", {SchemaNode{.name = "v", .value = "bad \xff byte"}}, std::nullopt});
    schema_mock::Rng rng(1);
    schema_mock::Context ctx(broken, rng);
    EXPECT_EQ(schema_mock::write_schema_item(broken.items[0], ctx), std::nullopt);
    // The public entry point turns the missing result into an empty object, so its caller still
    // receives valid JSON.
    EXPECT_EQ(schema_mock::generate_for_schema_id("s", broken), "{}");
}

TEST(SchemaMock, HugeArraysAndFanOutStayBounded) {
    // 4000000000 still fits in the u32 the reader accepts, so the limit has to be applied during
    // generation.
    const Json huge = value_of(R"({"name":"v","type":"array","minItems":4000000000,"children":[{"value":"x"}]})");
    EXPECT_EQ(huge.size(), schema_mock::kMaxArrayItems);
    // The upper bound is the largest u32. It is capped while the minimum of 5 still holds; the
    // length in between is random, so only the limits are checked.
    const Json ranged = value_of(R"({"name":"v","type":"array","minItems":5,"maxItems":4294967295,"children":[{"value":"x"}]})");
    EXPECT_GE(ranged.size(), 5u);
    EXPECT_LE(ranged.size(), schema_mock::kMaxArrayItems);

    // 1000 x 1000 x 1000 would be a billion values; the document budget stops it.
    const Json nested = value_of(R"({"name":"v","type":"array","minItems":1000,"children":[
        {"type":"array","minItems":1000,"children":[{"type":"array","minItems":1000,"children":[{"value":"x"}]}]}]})");
    // Counts the innermost strings alone; the arrays around them are not included.
    std::size_t leaves = 0;
    for (const auto& middle : nested)
        for (const auto& inner : middle) leaves += inner.size();
    EXPECT_LE(leaves, schema_mock::kMaxDocumentValues);
    // Guards against meeting the budget by producing nothing at all.
    EXPECT_GT(leaves, 0u);
}

TEST(SchemaMock, MalformedSchemasAreRefusedWithTheReaderText) {
    // The messages are compared word for word, so a change in the reader's wording fails here. -1
    // and 4294967296 lie just outside the u32 range on either side.
    const std::vector<std::pair<const char*, const char*>> table = {
        {R"({"items":[{"nodes":[]}]})", "missing field `id`"},
        {R"({"items":[{"id":"s","nodes":[{"minItems":-1}]}]})", "invalid value: integer `-1`, expected u32"},
        {R"({"items":[{"id":"s","nodes":[{"minItems":4294967296}]}]})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"items":[{"id":"s","nodes":[{"enum":[1]}]}]})", "invalid type: integer `1`, expected a string"},
        {R"({"items":[{"id":"s","nodes":{}}]})", "invalid type: map, expected a sequence"},
        {R"({"items":[{"id":7}]})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& [text, error] : table) {
        auto read = quorvy::common::read_json<SchemasDataset>(Json::parse(text));
        // Ends the test if the text was accepted, since error() on the next line is only
        // meaningful after a failed read.
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
    // A null in these fields is accepted, unlike a value of the wrong type. The message streamed
    // below is evaluated only when the check fails, so error() is not called on a successful read.
    auto nulls = quorvy::common::read_json<SchemasDataset>(
        Json::parse(R"({"items":[{"id":"s","rootType":null,"nodes":[{"name":null,"type":null,"minItems":null}]}]})"));
    EXPECT_TRUE(nulls) << nulls.error();
}

TEST(SchemaMock, UuidsAreVersionFourAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        // Takes no generator, so a fixed seed does not make these identifiers repeatable.
        auto id = schema_mock::uuid_v4();
        EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a size of 100 means that no two calls gave the same identifier.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
