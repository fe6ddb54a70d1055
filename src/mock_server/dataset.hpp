#pragma once
// The dataset the front end hands the mock server: routes with their example
// responses, and the data schemas that generated bodies are built from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"

namespace quorvy::mock_server {

struct KeyValue {
    std::string key;
    std::string value;
};

// One field of a data schema; fields nest through children.
struct SchemaNode {
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> value;
    std::optional<std::string> ref_schema_id;
    std::vector<std::string> enum_values;
    std::optional<std::uint32_t> min_items;
    std::optional<std::uint32_t> max_items;
    std::vector<SchemaNode> children;
};

struct SchemaItem {
    std::string id;
    std::vector<SchemaNode> nodes;
    std::optional<std::string> root_type;
};

struct SchemasDataset {
    std::vector<SchemaItem> items;
};

// One canned response of a route.
struct MockExample {
    std::string id;
    std::optional<std::string> name;
    std::uint16_t status = 200;
    std::vector<KeyValue> headers;
    // Shared with the answers sent from it, so that answering copies nothing.
    std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
    std::optional<std::string> content_type;
    std::optional<std::vector<KeyValue>> match_query;
    std::optional<std::vector<KeyValue>> match_headers;
    std::optional<bool> enabled;
    std::optional<std::string> source_type;
    std::optional<std::string> schema_id;
};

// One saved request.
struct MockRoute {
    std::string request_id;
    std::string collection_id;
    std::string method;
    std::string path;
    std::vector<MockExample> examples;
};

struct MockDataset {
    std::vector<MockRoute> routes;
    SchemasDataset schemas;
};

// Trims Unicode white space, puts "/" in front when missing and removes every
// trailing "/"; an empty result is "/".
std::string normalize_path(std::string_view path);
// The part of a path that normalize_path keeps: trimmed, without its trailing "/".
std::string_view path_core(std::string_view path);
// normalize_path(path) == normalized, for the path whose core is given,
// without making the string.
bool core_normalizes_to(std::string_view core, std::string_view normalized);
inline bool normalizes_to(std::string_view path, std::string_view normalized) {
    return core_normalizes_to(path_core(path), normalized);
}

// Methods upper-cased (full Unicode), paths normalised; nothing else changes.
MockDataset normalize_dataset(MockDataset dataset);

}  // namespace quorvy::mock_server

// Readers with the program's standard field errors; unknown keys are ignored
// and null counts as absent where a field is optional.
template <>
struct quorvy::common::FromJson<quorvy::mock_server::KeyValue> {
    static constexpr std::string_view expecting = "struct KeyValue";
    static Result<quorvy::mock_server::KeyValue> read(const Json& v);
};
template <>
struct quorvy::common::FromJson<quorvy::mock_server::SchemaNode> {
    static constexpr std::string_view expecting = "struct SchemaNode";
    static Result<quorvy::mock_server::SchemaNode> read(const Json& v);
};
template <>
struct quorvy::common::FromJson<quorvy::mock_server::SchemaItem> {
    static constexpr std::string_view expecting = "struct SchemaItem";
    static Result<quorvy::mock_server::SchemaItem> read(const Json& v);
};
template <>
struct quorvy::common::FromJson<quorvy::mock_server::SchemasDataset> {
    static constexpr std::string_view expecting = "struct SchemasDataset";
    static Result<quorvy::mock_server::SchemasDataset> read(const Json& v);
};
template <>
struct quorvy::common::FromJson<quorvy::mock_server::MockExample> {
    static constexpr std::string_view expecting = "struct MockExample";
    static Result<quorvy::mock_server::MockExample> read(const Json& v);
};
template <>
struct quorvy::common::FromJson<quorvy::mock_server::MockRoute> {
    static constexpr std::string_view expecting = "struct MockRoute";
    static Result<quorvy::mock_server::MockRoute> read(const Json& v);
};
template <>
struct quorvy::common::FromJson<quorvy::mock_server::MockDataset> {
    static constexpr std::string_view expecting = "struct MockDataset";
    static Result<quorvy::mock_server::MockDataset> read(const Json& v);
};
