#pragma once
// Text helpers of the bridge: UTF-8, Unicode trimming, Base64, JSON nesting.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bin/quorvy_mcp_bridge/bridge.hpp"

namespace quorvy_mcp_bridge::text {

bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);
// Strips Unicode White_Space from both ends of valid UTF-8.
std::string_view trim(std::string_view s);
// The first n Unicode scalar values of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n);
std::string base64(std::string_view bytes);
// Every carriage return and line feed replaced by one space.
std::string flatten_line_breaks(std::string_view s);
// JSON nested deeper than this is not taken as JSON: writing and comparing
// values recurse once per level.
inline constexpr std::size_t MAX_DEPTH = 256;
bool nested_deeper_than(std::string_view json, std::size_t depth);
// One JSON value with nothing but white space around it, nested no deeper
// than MAX_DEPTH; nothing otherwise.
std::optional<Json> parse_json(std::string_view s);

} // namespace quorvy_mcp_bridge::text
