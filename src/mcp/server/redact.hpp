#pragma once
// The best-effort credential scrub applied to everything the MCP server hands
// to an agent: private-key blocks, passwords in URLs, secret-named key=value
// pairs, authorization scheme values and well-known service token shapes
// become markers; encrypted-media key attributes are removed from HTML.
// Shape-based only; it never logs or reports what it replaced.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::mcp::redact {

inline constexpr std::string_view PRIVATE_KEY_MARKER = "<REDACTED PRIVATE KEY>";
inline constexpr std::string_view MARKER = "<REDACTED>";

// The five stages, leftmost match first; text without a match comes back byte
// for byte. Safe from any thread; each pattern set compiles on first use.
std::string scrub(std::string_view text);

// `scrub`, then the removal of data-enc / data-enc-key attributes.
std::string scrub_all(std::string_view text);

// `scrub_all` applied in place to every string of the value, object keys
// included. Unchanged strings keep their storage; an object is rebuilt only
// when one of its keys changes, and keys that scrub to the same text keep
// one member at the first one's position with the later one's value.
void scrub_value(common::json::Json& value);

}  // namespace quorvy::mcp::redact
