#pragma once
// Documents and boards as MCP resources: the quorvy:// address with its
// percent codec, the workspace scope check, the ISO-8601 time text, and the
// reading of one resource through the tool pipeline.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::mcp::resources {

inline constexpr std::string_view URI_SCHEME = "quorvy://";

// "%XX" becomes its byte; a malformed escape or a result that is not UTF-8
// gives nothing. Plus signs stay.
std::optional<std::string> percent_decode(std::string_view text);
// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper case).
std::string percent_encode(std::string_view text);

// "personal", "personal/<workspaceId>" or "team:<teamId>", ids of 1 to 64
// ASCII letters, digits, "-" and "_".
bool valid_scope(std::string_view scope);
// 1 to 200 ASCII letters, digits, "-", ".", ":" and "_".
bool valid_resource_id(std::string_view id);

// 2023-11-14T22:13:20.123Z in UTC, proleptic Gregorian; earlier instants round down.
std::string iso8601_from_ms(std::int64_t ms);

}  // namespace quorvy::mcp::resources
