/*
 * Checks how outputs::check holds a JSON value against a schema and words the first mismatch it
 * meets. Table rows of schema, value and expected message run through one loop, with the root path
 * given as "$" and grown by ".key" and "[index]" on the way down. An unknown type name, an enum
 * that is no array or a schema that is no object constrains nothing. A second test calls
 * one_type_matches directly for number limits and for numbers kept as text.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_canonical.hpp"
#include "mcp/server/outputs.hpp"

namespace {

using quorvy::common::json::Json;
namespace outputs = quorvy::mcp::outputs;

// Neither object sets additionalProperties, so further keys pass. The label is optional, but must
// be a string when present.
constexpr const char* SCOPES_SCHEMA =
    R"({"type":"object","required":["scopes"],"properties":{"scopes":{"type":"array","items":)"
    R"({"type":"object","required":["scope"],"properties":{"scope":{"type":"string"},"label":{"type":"string"}}}}}})";

struct Case {
    const char* name;
    std::string schema;
    std::string value;
    // Holds nullopt when the value conforms, otherwise the whole message including its path.
    std::optional<std::string> expected;
};

TEST(OutputsCheck, Table) {
    // Order matters because one message comes back: a missing required key is told before a
    // surplus one, properties are tried in schema order, and surplus keys in the value's own
    // order, so {"b":1,"a":2} reports "$.b". Integers are judged by how the number was parsed, not
    // by its worth: 3 passes, 3.0 and 3e0 do not.
    const std::vector<Case> cases = {
        {"scopes: conforming", SCOPES_SCHEMA, R"({"scopes":[{"scope":"personal","label":"Me"}]})", std::nullopt},
        {"scopes: second element lacks scope", SCOPES_SCHEMA, R"({"scopes":[{"scope":"personal"},{"label":"Team"}]})",
         "$.scopes[1].scope is missing"},
        {"scopes: a string", SCOPES_SCHEMA, R"({"scopes":"personal"})", "$.scopes has the wrong type"},
        {"scopes: a further key passes", SCOPES_SCHEMA, R"({"scopes":[],"extra":1})", std::nullopt},
        {"scopes: label of the wrong type", SCOPES_SCHEMA, R"({"scopes":[{"scope":"a","label":3}]})",
         "$.scopes[0].label has the wrong type"},
        {"closed without properties: non-empty", R"({"additionalProperties":false})", R"({"b":1,"a":2})",
         "$.b is not in the schema"},
        {"closed without properties: empty", R"({"additionalProperties":false})", "{}", std::nullopt},
        {"closed with properties", R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"c":2})",
         "$.c is not in the schema"},
        {"required before closed", R"({"required":["x"],"additionalProperties":false})", R"({"y":1})", "$.x is missing"},
        {"required non-string member", R"({"required":[1]})", R"({"a":1})", "$. is missing"},
        {"integer 3", R"({"type":"integer"})", "3", std::nullopt},
        {"integer -3", R"({"type":"integer"})", "-3", std::nullopt},
        {"integer 3.0", R"({"type":"integer"})", "3.0", "$ has the wrong type"},
        {"integer 3e0", R"({"type":"integer"})", "3e0", "$ has the wrong type"},
        {"number 3.0", R"({"type":"number"})", "3.0", std::nullopt},
        {"unknown type name", R"({"type":"decimal"})", R"("x")", std::nullopt},
        {"type names are case-sensitive", R"({"type":"String"})", "1", std::nullopt},
        {"type array: null", R"({"type":["string","null"]})", "null", std::nullopt},
        {"type array: string", R"({"type":["string","null"]})", R"("a")", std::nullopt},
        {"type array: number", R"({"type":["string","null"]})", "1", "$ has the wrong type"},
        {"type array: empty", R"({"type":[]})", "null", "$ has the wrong type"},
        {"type array: non-strings passed over", R"({"type":[1,"boolean"]})", "true", std::nullopt},
        {"type of another kind disregarded", R"({"type":5})", "[]", std::nullopt},
        {"enum match", R"({"enum":["a",1]})", "1", std::nullopt},
        {"enum keeps 1 apart from 1.0", R"({"enum":[1]})", "1.0", "$ is not one of the allowed values"},
        {"enum object equality", R"({"enum":[{"a":1,"b":2}]})", R"({"b":2,"a":1})", std::nullopt},
        {"enum not an array", R"({"enum":"a"})", R"("b")", std::nullopt},
        {"items path", R"({"items":{"type":"string"}})", R"(["a","b",3])", "$[2] has the wrong type"},
        {"nested items", R"({"properties":{"m":{"items":{"items":{"type":"null"}}}}})", R"({"m":[[null],[null,0]]})",
         "$.m[1][1] has the wrong type"},
        {"schema not an object", "true", R"({"anything":1})", std::nullopt},
        {"no other keyword applies", R"({"type":"string","maxLength":1,"minimum":5})", R"("long text")", std::nullopt},
        {"properties in schema order", R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})", R"({"a":1,"b":2})",
         "$.b has the wrong type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace
        // above names the row that failed.
        EXPECT_EQ(outputs::check(Json::parse(c.schema), Json::parse(c.value), "$"), c.expected);
    }
}

TEST(OutputsCheck, OneTypeMatches) {
    // This is 2^64 - 1, the largest unsigned 64-bit value. One more no longer fits, and the next
    // line expects it not to count as an integer.
    EXPECT_TRUE(outputs::one_type_matches("integer", Json::parse("18446744073709551615")));
    EXPECT_FALSE(outputs::one_type_matches("integer", Json::parse("18446744073709551616")));
    EXPECT_TRUE(outputs::one_type_matches("boolean", Json(false)));
    EXPECT_FALSE(outputs::one_type_matches("null", Json::object()));
    EXPECT_TRUE(outputs::one_type_matches("", Json()));

    // Numbers the strict reader holds as their lexeme.
    for (const char* text : {"1.50", "1e2", "123456789012345678901234567890"}) {
        const auto value = quorvy::common::json::read(text);
        ASSERT_TRUE(value) << text;
        EXPECT_TRUE(outputs::one_type_matches("number", *value)) << text;
        // Text-held numbers are never integers here, not even 1e2, which equals 100, or the thirty
        // digits without a fraction.
        EXPECT_FALSE(outputs::one_type_matches("integer", *value)) << text;
        EXPECT_FALSE(outputs::one_type_matches("string", *value)) << text;
    }
}

}  // namespace
