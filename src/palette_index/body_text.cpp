/*
 * Turns the JSON data of a document record into plain text blocks, each with an id and a bounded
 * length. Both entry points go through parse, which refuses deep nesting before building a tree.
 * docblock_text reads one node, while docbody_blocks tries a block list, then a node tree, then
 * HTML, and takes the first shape it finds. Node trees go through walk, which writes raw text with
 * surplus white space, and collapse then tidies it. HTML goes through HtmlScan, which ends in the
 * same collapse and cut. No state outlives a call.
 */
#include "palette_index/body_text.hpp"

#include <array>

#include "common/text.hpp"
#include "palette_index/functions.hpp"

namespace quorvy::palette_index::body_text {

namespace {

// Types that stand on lines of their own: walk puts line feeds around their text so that
// neighbouring blocks don't run together. The match is exact and case-sensitive, so a type missing
// here is treated as inline.
constexpr std::array<std::string_view, 11> kBlockTypes = {"paragraph", "heading", "list",      "listitem",
                                                          "quote",     "code",    "table",     "tablerow",
                                                          "tablecell", "callout", "root"};

bool is_block_type(std::string_view type) {
    for (auto t : kBlockTypes)
        if (t == type) return true;
    return false;
}

// The deepest nesting of arrays and objects, outside strings; the scan stops
// once it passes the limit.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    // Brackets inside a string are text, not nesting, and an escaped quote must not end the
    // string. The data ["[["] therefore has depth 1.
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            // The assignment in the condition runs only when a new deepest level is reached. With
            // a limit of 128 the scan returns 129 at the first bracket too many, which is enough
            // for parse to refuse the data.
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

// Measures a node as JSON without indentation, so the size limit doesn't depend on how the record
// was formatted. The replace handler matters because the default one throws on invalid UTF-8.
std::size_t compact_length(const Node& node) {
    return node.dump(-1, ' ', false, Node::error_handler_t::replace).size();
}

// Follows the keys down through nested objects and gives null as soon as one is missing or its
// parent is not an object. The pointer leads into root, so root must stay alive and unchanged
// while it is used.
const Node* at_path(const Node& root, std::initializer_list<const char*> path) {
    const Node* at = &root;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// Gives a pointer to the string held inside the node, not a copy, or null when the member is
// missing or is not a string. On a node that is not an object, find yields end(), so that gives
// null too.
const std::string* string_member(const Node& node, const char* key) {
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Replaces in one pass from left to right and doesn't look again at what it inserted. The search
// text must not be empty, since start moves forward by its length; that is also why a start of 0
// afterwards means nothing was found.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    if (start == 0) return;
    out.append(text, start);
    text = std::move(out);
}

// Splits HTML into blocks by looking at tag names alone. Text gathers in buffer_ until a tag that
// breaks the flow flushes it. Use one instance for one run, because run moves the blocks out.
class HtmlScan {
public:
    std::vector<Block> run(std::string_view html) {
        std::size_t pos = 0;
        for (;;) {
            const auto open = html.find('<', pos);
            if (open == std::string_view::npos) {
                if (skipping_.empty()) buffer_.append(html.substr(pos));
                break;
            }
            if (skipping_.empty()) buffer_.append(html.substr(pos, open - pos));
            const auto close = html.find('>', open + 1);
            // A tag that is not closed ends the scan. The text before it is already in the buffer
            // and is still flushed; what follows the bracket is dropped.
            if (close == std::string_view::npos) break;
            tag(html.substr(open + 1, close - open - 1));
            pos = close + 1;
        }
        flush();
        return std::move(blocks_);
    }

private:
    // The name is read after leading slashes and ends at the first character that is not a letter
    // or digit. Attributes and a trailing slash thus fall away: "br/" gives br, and "/P" gives p.
    void tag(std::string_view content) {
        const bool closing = content.starts_with('/');
        std::size_t at = 0;
        while (at < content.size() && content[at] == '/') ++at;
        std::string name;
        while (at < content.size() && std::isalnum(static_cast<unsigned char>(content[at])))
            name += common::ascii_lower(content[at++]);
        // Inside a style, script or template element the other tags are ignored and run adds no
        // text. The matching closing tag ends this state.
        if (!skipping_.empty()) {
            if (closing && name == skipping_) skipping_.clear();
            return;
        }
        if (!closing && (name == "style" || name == "script" || name == "template")) {
            skipping_ = name;
            return;
        }
        // Opening and closing forms both flush, and a flush of an empty buffer adds no block.
        // Other tags leave the buffer running, so a<b>b</b> stays one word, "ab".
        static constexpr std::array<std::string_view, 22> kFlushing = {
            "p",  "h1", "h2", "h3",  "h4",  "h5",  "h6",    "li",      "tr",      "td",         "th",
            "br", "hr", "ul", "ol", "div", "pre", "table", "section", "article", "blockquote", "figcaption"};
        for (auto f : kFlushing)
            if (f == name) return flush();
    }

    void flush() {
        // Entities are decoded first so that the spaces made from &nbsp; are collapsed with the
        // rest.
        std::string text = collapse(decode_entities(buffer_));
        buffer_.clear();
        if (text.empty()) return;
        // The number in the id counts the blocks kept so far, not the tags. If the first paragraph
        // is empty, the second one gets h0.
        blocks_.push_back({"h" + std::to_string(blocks_.size()),
                           std::string(functions::cut_to_bytes(text, kMaxBlockTextBytes))});
    }

    std::string buffer_;
    std::string skipping_;
    std::vector<Block> blocks_;
};

}  // namespace

std::optional<Node> parse(std::string_view data) {
    // The depth is checked before parsing, so that no deep tree is ever built.
    if (nesting_depth(data, kMaxDepth) > kMaxDepth) return std::nullopt;
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value,
    // which the next line turns into an empty result.
    Node parsed = Node::parse(data.begin(), data.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string node_type(const Node& node) {
    if (node.is_object()) {
        if (const auto* type = string_member(node, "type")) return *type;
        if (node.contains("text")) return "text";
    }
    return "paragraph";
}

// Recurses into children and appends to one shared string. The trees given by docblock_text and
// docbody_blocks come from parse, whose depth limit bounds the recursion.
void walk(const Node& node, std::string& out) {
    if (!node.is_object()) return;
    const std::string type = node_type(node);
    const std::string lowered = common::ascii_lower(type);
    // Such a node is dropped with its whole subtree, before its own text is read. The test is a
    // substring match without regard to case, so "SecretBlock" is left out as well.
    if (lowered.find("secret") != std::string::npos || lowered.find("vault") != std::string::npos) return;

    if (type == "tab") return void(out += ' ');
    if (type == "linebreak") return void(out += '\n');
    if (type == "file" || type == "embed" || type == "image" || type == "video" || type == "doc-file" ||
        type == "doc-video")
        return;
    if (type == "doc-image") {
        // The spaces keep the alt text apart from the words on either side; collapse removes the
        // surplus.
        if (const auto* alt = string_member(node, "alt")) out.append(" ").append(*alt).append(" ");
        return;
    }
    if (type == "page-link") {
        if (const auto* title = string_member(node, "title")) out += *title;
        return;
    }
    // A mention contributes one label, and its children are not walked. The name is consulted only
    // when there is no text member.
    if (type == "mention" || type == "user-mention") {
        auto text = node.find("text");
        const Node* chosen = text != node.end() ? &*text : nullptr;
        if (!chosen) {
            auto name = node.find("name");
            if (name != node.end()) chosen = &*name;
        }
        if (chosen && chosen->is_string()) out += chosen->get_ref<const std::string&>();
        return;
    }

    if (const auto* text = string_member(node, "text")) out += *text;
    if (auto children = node.find("children"); children != node.end() && children->is_array()) {
        for (const auto& child : *children) {
            // Extra line feeds do no harm here because collapse merges them. A root with the
            // paragraphs "a" and "b" gives several line feeds around each, and "a\nb" in the end.
            if (child.is_object() && is_block_type(node_type(child))) {
                out += '\n';
                walk(child, out);
                out += '\n';
            } else {
                walk(child, out);
            }
        }
    }
    if (is_block_type(type)) out += '\n';
}

std::string collapse(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // White space is only remembered here and is written just before the next piece of text.
    // Leading space is dropped because out is still empty, and trailing space because no text
    // follows. The input " a \n b " gives "a\nb".
    bool line = false, space = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto step = common::utf8_step(text, at);
        // Bytes that do not decode as UTF-8 count as text and are copied unchanged.
        const bool valid = step.kind == common::Utf8Step::Kind::Valid;
        if (valid && is_white_space(step.code_point)) {
            if (step.code_point == 0x0A || step.code_point == 0x0D) line = true;
            else space = true;
        } else {
            if (!out.empty()) {
                if (line) out += '\n';
                else if (space) out += ' ';
            }
            out.append(text.substr(at, step.length));
            line = space = false;
        }
        at += step.length;
    }
    return out;
}

std::string block_text(const Node& node) {
    std::string raw;
    walk(node, raw);
    std::string text = collapse(raw);
    text.resize(functions::cut_to_bytes(text, kMaxBlockTextBytes).size());
    return text;
}

std::string decode_entities(std::string_view text) {
    std::string out(text);
    if (out.find('&') == std::string::npos) return out;
    replace_all(out, "&nbsp;", " ");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&#39;", "'");
    // This has to come last: "&amp;lt;" must become the literal "&lt;", and decoding the ampersand
    // earlier would turn it into "<".
    replace_all(out, "&amp;", "&");
    return out;
}

// An empty result means the record could not be used; an empty text means it was read but holds no
// words. A missing bid leaves block_id unset, and the caller then has to derive one.
std::optional<DocblockText> docblock_text(std::string_view data) {
    if (data.size() > kMaxRecordBytes) return std::nullopt;
    auto parsed = parse(data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto node = parsed->find("node");
    if (node == parsed->end()) return std::nullopt;
    DocblockText out;
    if (const auto* bid = string_member(*parsed, "bid")) out.block_id = *bid;
    out.text = block_text(*node);
    return out;
}

std::vector<Block> docbody_blocks(std::string_view data) {
    std::vector<Block> blocks;
    auto parsed = parse(data);
    if (!parsed) return blocks;
    // The first path that leads to an array decides the result, even when the array is empty or
    // its elements are skipped. The shapes are not merged.
    for (auto path : {std::initializer_list<const char*>{"bodyBlocks", "blocks"}, {"bodyLexical", "blocks"}}) {
        const Node* list = at_path(*parsed, path);
        if (!list || !list->is_array()) continue;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Node& element = (*list)[i];
            if (!element.is_object()) continue;
            auto node = element.find("node");
            if (node == element.end() || compact_length(*node) > kMaxNodeBytes) continue;
            const auto* id = string_member(element, "id");
            // The fallback id is the position in the source array, and skipped elements count. If
            // element 0 is skipped, element 1 is still i1.
            blocks.push_back({id ? *id : "i" + std::to_string(i), block_text(*node)});
        }
        return blocks;
    }
    // Here the array elements are the nodes themselves, without a wrapper that could carry an id,
    // so the ids are positions.
    if (const Node* tree = at_path(*parsed, {"bodyLexical", "root", "children"}); tree && tree->is_array()) {
        for (std::size_t i = 0; i < tree->size(); ++i) {
            const Node& element = (*tree)[i];
            if (compact_length(element) > kMaxNodeBytes) continue;
            blocks.push_back({"i" + std::to_string(i), block_text(element)});
        }
        return blocks;
    }
    if (const Node* html = at_path(*parsed, {"bodyHtml"}); html && html->is_string()) {
        const auto& text = html->get_ref<const std::string&>();
        if (text.size() > kMaxHtmlBytes) return blocks;
        return HtmlScan().run(text);
    }
    return blocks;
}

}  // namespace quorvy::palette_index::body_text
