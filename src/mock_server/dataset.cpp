/*
 * Turns the front end's JSON into the dataset structs and brings routes into the form used for
 * matching. Each reader checks for an object, takes its fields one by one and calls the readers of
 * nested types; the first error ends the whole read. Readers keep methods and paths as sent, so
 * normalize_dataset has to run before route paths are compared through core_normalizes_to.
 */
#include "mock_server/dataset.hpp"

#include "mock_server/unicode_text.hpp"

namespace quorvy::common {

namespace {

using namespace quorvy::mock_server;

// A field that falls back to `fallback` when absent; present, it must have its type.
template <class T>
Result<T> read_or(const Json& obj, std::string_view name, T fallback) {
    // Only a missing key gives the fallback. A null is handed to the reader of T like any other
    // value.
    auto it = obj.find(name);
    if (it == obj.end()) return fallback;
    return FromJson<T>::read(*it);
}

// Declares var in the enclosing scope, or returns the error from the enclosing function. It
// expands to several statements, so it cannot be the body of an if without braces.
#define QUORVY_TAKE(var, expr)                               \
    auto var##_read = (expr);                                \
    if (!var##_read) return std::unexpected(var##_read.error()); \
    auto var = std::move(*var##_read)

}  // namespace

Result<KeyValue> FromJson<KeyValue>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    // Fields are taken in the order written, so when several are wrong the earliest one here is
    // reported.
    QUORVY_TAKE(key, read_field<std::string>(v, "key"));
    QUORVY_TAKE(value, read_field<std::string>(v, "value"));
    return KeyValue{std::move(key), std::move(value)};
}

Result<SchemaNode> FromJson<SchemaNode>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    SchemaNode node;
    QUORVY_TAKE(name, read_field<std::optional<std::string>>(v, "name"));
    QUORVY_TAKE(type, read_field<std::optional<std::string>>(v, "type"));
    QUORVY_TAKE(value, read_field<std::optional<std::string>>(v, "value"));
    QUORVY_TAKE(ref, read_field<std::optional<std::string>>(v, "refSchemaId"));
    // A missing list and an empty one end up the same, unlike the optional fields, which stay
    // unset when absent.
    QUORVY_TAKE(enums, read_or<std::vector<std::string>>(v, "enum", {}));
    QUORVY_TAKE(min_items, read_field<std::optional<std::uint32_t>>(v, "minItems"));
    QUORVY_TAKE(max_items, read_field<std::optional<std::uint32_t>>(v, "maxItems"));
    // Reads nested nodes through this same reader, so the recursion goes as deep as the JSON does.
    QUORVY_TAKE(children, read_or<std::vector<SchemaNode>>(v, "children", {}));
    node.name = std::move(name);
    node.type = std::move(type);
    node.value = std::move(value);
    node.ref_schema_id = std::move(ref);
    node.enum_values = std::move(enums);
    node.min_items = min_items;
    node.max_items = max_items;
    node.children = std::move(children);
    return node;
}

Result<SchemaItem> FromJson<SchemaItem>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    QUORVY_TAKE(id, read_field<std::string>(v, "id"));
    QUORVY_TAKE(nodes, read_or<std::vector<SchemaNode>>(v, "nodes", {}));
    QUORVY_TAKE(root_type, read_field<std::optional<std::string>>(v, "rootType"));
    return SchemaItem{std::move(id), std::move(nodes), std::move(root_type)};
}

Result<SchemasDataset> FromJson<SchemasDataset>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    QUORVY_TAKE(items, read_or<std::vector<SchemaItem>>(v, "items", {}));
    return SchemasDataset{std::move(items)};
}

Result<MockExample> FromJson<MockExample>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    MockExample e;
    QUORVY_TAKE(id, read_field<std::string>(v, "id"));
    QUORVY_TAKE(name, read_field<std::optional<std::string>>(v, "name"));
    QUORVY_TAKE(status, read_or<std::uint16_t>(v, "status", 200));
    QUORVY_TAKE(headers, read_or<std::vector<KeyValue>>(v, "headers", {}));
    QUORVY_TAKE(body, read_or<std::string>(v, "body", {}));
    QUORVY_TAKE(content_type, read_field<std::optional<std::string>>(v, "contentType"));
    // Absent and empty stay distinct for both match lists: no key leaves the optional unset, []
    // gives a list with no entries.
    QUORVY_TAKE(match_query, read_field<std::optional<std::vector<KeyValue>>>(v, "matchQuery"));
    QUORVY_TAKE(match_headers, read_field<std::optional<std::vector<KeyValue>>>(v, "matchHeaders"));
    // Left unset when absent; the choice of a default falls to whoever reads the example.
    QUORVY_TAKE(enabled, read_field<std::optional<bool>>(v, "enabled"));
    QUORVY_TAKE(source_type, read_field<std::optional<std::string>>(v, "sourceType"));
    QUORVY_TAKE(schema_id, read_field<std::optional<std::string>>(v, "schemaId"));
    e.id = std::move(id);
    e.name = std::move(name);
    e.status = status;
    e.headers = std::move(headers);
    // The pointer is set even when the body is absent, and then refers to an empty string.
    e.body = std::make_shared<const std::string>(std::move(body));
    e.content_type = std::move(content_type);
    e.match_query = std::move(match_query);
    e.match_headers = std::move(match_headers);
    e.enabled = enabled;
    e.source_type = std::move(source_type);
    e.schema_id = std::move(schema_id);
    return e;
}

Result<MockRoute> FromJson<MockRoute>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    // The request id may be missing and becomes empty; collection id, method and path are
    // required.
    QUORVY_TAKE(request_id, read_or<std::string>(v, "requestId", {}));
    QUORVY_TAKE(collection_id, read_field<std::string>(v, "collectionId"));
    QUORVY_TAKE(method, read_field<std::string>(v, "method"));
    QUORVY_TAKE(path, read_field<std::string>(v, "path"));
    QUORVY_TAKE(examples, read_or<std::vector<MockExample>>(v, "examples", {}));
    return MockRoute{std::move(request_id), std::move(collection_id), std::move(method), std::move(path),
                     std::move(examples)};
}

Result<MockDataset> FromJson<MockDataset>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    // Both parts have fallbacks, so {} reads as a dataset without routes or schemas.
    QUORVY_TAKE(routes, read_or<std::vector<MockRoute>>(v, "routes", {}));
    QUORVY_TAKE(schemas, read_or<SchemasDataset>(v, "schemas", {}));
    return MockDataset{std::move(routes), std::move(schemas)};
}

#undef QUORVY_TAKE

}  // namespace quorvy::common

namespace quorvy::mock_server {

// " users/ " becomes "/users". Only trailing slashes go: "//a//" becomes "//a".
std::string normalize_path(std::string_view path) {
    std::string out(trim_white_space(path));
    if (!out.starts_with('/')) out.insert(out.begin(), '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    // Reached by "" and "/" alike, since the loop above also removes a slash that was just put in
    // front.
    if (out.empty()) return "/";
    return out;
}

// The result is a view into the caller's text and must not outlive it. A missing leading slash is
// not added; core_normalizes_to allows for that.
std::string_view path_core(std::string_view path) {
    std::string_view p = trim_white_space(path);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

bool core_normalizes_to(std::string_view p, std::string_view normalized) {
    // An empty core comes from a path that was blank or only slashes, which normalizes to "/".
    if (p.empty()) return normalized == "/";
    if (p.front() == '/') return normalized == p;
    // The core lacks its leading slash, so the other side must be one longer: "users" has 5
    // characters, "/users" has 6. The size test also ensures that front() has a character to read.
    return normalized.size() == p.size() + 1 && normalized.front() == '/' && normalized.substr(1) == p;
}

// Works on its own copy, so a caller that wants to avoid copying the routes should move the
// dataset in.
MockDataset normalize_dataset(MockDataset dataset) {
    for (auto& route : dataset.routes) {
        route.method = to_upper_unicode(route.method);
        route.path = normalize_path(route.path);
    }
    return dataset;
}

}  // namespace quorvy::mock_server
