/*
 * Compares only the media type: "Text/Event-Stream; charset=utf-8" is cut at the semicolon,
 * trimmed and matches.
 */
#include "http_stream/http_stream.hpp"

#include "common/text.hpp"

namespace quorvy::http_stream {
bool is_event_stream(std::string_view value) {
    return common::ascii_iequals(common::trim(value.substr(0, value.find(';'))), "text/event-stream");
}

}  // namespace quorvy::http_stream
