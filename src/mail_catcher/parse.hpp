#pragma once
// Raw message bytes to what the reader shows: addresses, subject, date, the
// text and HTML bodies (inline images as data: URIs), snippet, headers and
// attachments. Pure functions; hostile input gives the empty result.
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

ParsedMail parse(std::string_view raw);
// The name and decoded bytes of attachment `index`, as parse lists it.
std::optional<std::pair<std::string, std::string>> attachment_bytes(std::string_view raw, std::uint32_t index);

std::string display_addr(std::string_view name, std::string_view address);
std::string unfold(std::string_view value);
std::string snippet_of(std::string_view text);
std::string fallback_name(std::uint32_t index, std::string_view mime);

}  // namespace quorvy::mail_catcher::parse
