#pragma once
// Raw message bytes to what the reader shows: addresses, subject, date, the
// text and HTML bodies (inline images as data: URIs), snippet, headers and
// attachments. Pure functions; hostile input gives the empty result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail_catcher/mail_catcher.hpp"

namespace quorvy::mail_catcher::parse {

struct ParsedMail {
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string subject;
    std::optional<std::string> date;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::string snippet;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Attachment> attachments;
};

// The MIME parts read of one message: the parser builds every part whole,
// at some kilobytes each, so the parts past this are left out (the raw
// message keeps them).
inline constexpr std::size_t kMaxParts = 5000;
// Where the raw message is cut so that no more than max_parts parts are read:
// in a message that names a multipart type, before the line that would start
// part max_parts + 1 (line max_parts + 1 that begins with "--", the form of
// every delimiter), else its whole size.
std::size_t parts_end(std::string_view raw, std::size_t max_parts = kMaxParts);

ParsedMail parse(std::string_view raw);

// An image a message's HTML may refer to as "cid:<content id>".
struct InlineImage {
    std::string content_id;
    std::string mime;
    std::string bytes;
};
// The HTML with every quoted "cid:" reference to one of the images replaced
// by its data: URI, in one pass. A replacement that would take the result past
// `cap` bytes is left out, with every reference after it.
inline constexpr std::size_t kMaxInlinedHtml = 2 * kMaxMessageSize;
std::string inline_images(std::string_view html, const std::vector<InlineImage>& images,
                          std::size_t cap = kMaxInlinedHtml);
// The name and decoded bytes of attachment `index`, as parse lists it.
std::optional<std::pair<std::string, std::string>> attachment_bytes(std::string_view raw, std::uint32_t index);

std::string display_addr(std::string_view name, std::string_view address);
std::string unfold(std::string_view value);
std::string snippet_of(std::string_view text);
std::string fallback_name(std::uint32_t index, std::string_view mime);

}  // namespace quorvy::mail_catcher::parse
