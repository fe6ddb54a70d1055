#pragma once
// Sample JSON documents generated from the data schemas of a mock dataset:
// names, e-mail addresses, identifiers and numbers drawn at random, values
// from a field's allowed list, small templates, nested objects and arrays,
// and references to other schemas. Every call draws fresh values.
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/json.hpp"
#include "mock_server/dataset.hpp"

namespace quorvy::mock_server::schema_mock {

using Json = common::json::Json;
using Rng = std::mt19937_64;

// Bounds that keep one typo in a schema from exhausting memory: an array node
// never has more elements than this, and a document holds at most
// kMaxDocumentValues generated values (later array elements are left out and
// later values become null).
inline constexpr std::uint32_t kMaxArrayItems = 1000;
inline constexpr std::size_t kMaxDocumentValues = 100000;
// References nest at most this deep.
inline constexpr std::size_t kMaxRefDepth = 8;

// The state of one document's generation.
struct Context {
    std::unordered_set<std::string> ref_chain;  // references being expanded now
    Rng& rng;
    std::size_t values_left = kMaxDocumentValues;

    Context(const SchemasDataset& dataset, Rng& random);
    // The schema of that id (the later item of an id wins); null when none.
    const SchemaItem* find_schema(const std::string& id);

private:
    const SchemasDataset& dataset_;
    std::unordered_map<std::string_view, const SchemaItem*> by_id_;  // filled on the first reference
    bool indexed_ = false;
};

// The calling thread's generator, seeded from the operating system.
Rng& thread_rng();

// The pretty-printed document of the schema, or {"error": "Schema not found: <id>"}.
std::string generate_for_schema_id(std::string_view schema_id, const SchemasDataset& schemas);

Json generate_schema_item(const SchemaItem& item, Context& ctx);
// The same document, drawn in the same order, as the pretty-printed text of
// generate_schema_item's value; none where the JSON writer could not print it.
std::optional<std::string> write_schema_item(const SchemaItem& item, Context& ctx);
Json generate_object_nodes(const std::vector<SchemaNode>& nodes, Context& ctx);
Json generate_node_value(const SchemaNode& node, Context& ctx);

// The text as a value of the type: the type's zero value when it does not read.
Json coerce_type(std::string_view type, std::string_view text);

std::string uuid_v4();
std::string_view pick(std::span<const std::string_view> entries, Rng& rng);

// Placeholders such as {{$guid}} replaced by generated text; unknown or
// unterminated placeholders stay as written.
std::string expand_template(std::string_view text, Rng& rng);

// Plausible text for a field of that type and name.
std::string sample_text(std::string_view type, std::string_view name, Rng& rng);

}  // namespace quorvy::mock_server::schema_mock
