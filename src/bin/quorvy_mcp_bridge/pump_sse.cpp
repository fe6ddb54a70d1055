#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

namespace quorvy_mcp_bridge {

std::string too_large_text() { return quorvy::common::over_limit("Quorvy's answer", MAX_ANSWER); }

std::expected<std::vector<std::string>, std::string> SseSplitter::feed(std::string_view piece) {
    std::vector<std::string> finished;
    auto fed = events_.feed(piece, [&](quorvy::common::StreamEvent&& e) { finished.push_back(text::lossy_utf8(e.data)); });
    if (!fed) return std::unexpected(fed.error());
    return finished;
}

bool same_json(const Json& a, const Json& b) {
    using T = Json::value_t;
    const auto integer = [](const Json& v) { return v.type() == T::number_integer || v.type() == T::number_unsigned; };
    if (integer(a) && integer(b)) {
        if (a.type() == b.type()) return a == b;
        const Json& s = a.type() == T::number_integer ? a : b;
        const Json& u = a.type() == T::number_integer ? b : a;
        return s.get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto it = b.find(key);
            if (it == b.end() || !same_json(value, *it)) return false;
        }
        return true;
    }
    return a == b;
}

std::string event_line(const std::string& data) {
    if (auto value = text::parse_json(data)) return value->dump(-1, ' ', false, Json::error_handler_t::replace);
    return text::flatten_line_breaks(data);
}

void pump_sse(EventStream& stream, Output& out, const Json& id) {
    bool answered = id.is_null();
    SseSplitter splitter;
    std::string piece;
    for (;;) {
        piece.clear();
        if (!stream.read_piece(piece) || piece.empty()) break;
        auto events = splitter.feed(piece);
        if (!events) {
            // The relay ends here and the connection with it.
            write_line(out, error_line(answered ? Json(nullptr) : id, 1001, events.error()));
            return;
        }
        for (const std::string& event : *events) {
            const std::string line = event_line(event);
            // An answer past the message budget is relayed as its text and
            // still answers the request: one answer per id.
            if (!answered) {
                if (auto answer = text::answer_id(line); answer && same_json(*answer, id)) answered = true;
            }
            if (!write_line(out, line)) return;
        }
    }
    if (!answered) write_line(out, error_line(id, 1001, STREAM_CLOSED));
}

} // namespace quorvy_mcp_bridge
