/*
 * Decodes percent-encoded segments of board links and checks ids byte by byte. The two steps are
 * separate: decode falls back to the raw segment and does not apply valid_id, so its result may
 * hold characters that valid_id refuses.
 */
#include "board_link/board_link.hpp"

#include "common/text.hpp"

namespace quorvy::board_link {

namespace {
bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}
}  // namespace

std::optional<std::string> percent_decode_utf8(std::string_view s) {
    auto out = common::percent_decode(s);
    if (!common::is_valid_utf8(out)) return std::nullopt;
    return out;
}

bool valid_id(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text)
        if (!id_char(c)) return false;
    return true;
}

std::string decode(std::string_view segment) {
    if (auto d = percent_decode_utf8(segment)) return *d;
    return std::string(segment);
}

}  // namespace quorvy::board_link
