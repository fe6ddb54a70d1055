#pragma once
// Plain text of document bodies: the blocks of a docblock record or of an
// older docbody record (block list, node tree or HTML), each a short,
// whitespace-collapsed string with its block id. Pure functions of the record
// data; unreadable or oversized input gives no text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvy::palette_index::body_text {

inline constexpr std::size_t kMaxRecordBytes = 1'048'576;
inline constexpr std::size_t kMaxNodeBytes = 1'048'576;
inline constexpr std::size_t kMaxHtmlBytes = 1'048'576;
inline constexpr std::size_t kMaxBlockTextBytes = 4'096;
inline constexpr std::size_t kMaxDepth = 128;

using Node = nlohmann::json;

// The node's `type` when it is a string; else "text" when it has `text`; else "paragraph".
std::string node_type(const Node& node);
// Appends the raw text of a node tree.
void walk(const Node& node, std::string& out);
// Inner runs of white space become one line feed (when they held one) or one
// space; leading and trailing white space go.
std::string collapse(std::string_view text);
// walk, collapse, cut to 4,096 bytes.
std::string block_text(const Node& node);
// &nbsp; &lt; &gt; &quot; &#39; and, last, &amp;.
std::string decode_entities(std::string_view text);

struct DocblockText {
    std::optional<std::string> block_id;
    std::string text;
};
std::optional<DocblockText> docblock_text(std::string_view data);

struct Block {
    std::string id;
    std::string text;
};
std::vector<Block> docbody_blocks(std::string_view data);

// The record data parsed, or none when it is not JSON or nests deeper than 128 levels.
std::optional<Node> parse(std::string_view data);

}  // namespace quorvy::palette_index::body_text
