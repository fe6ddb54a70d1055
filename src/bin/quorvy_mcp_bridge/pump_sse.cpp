#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

namespace quorvy_mcp_bridge {

std::vector<std::string> SseSplitter::feed(std::string_view piece) {
    finished_.clear();
    for (const char c : piece) {
        if (c == '\n') {
            // The line feed of a CR LF pair, possibly in the next piece.
            if (!after_cr_) end_line();
            after_cr_ = false;
        } else if (c == '\r') {
            end_line();
            after_cr_ = true;
        } else {
            after_cr_ = false;
            line_.push_back(c);
        }
    }
    return std::move(finished_);
}

void SseSplitter::end_line() {
    const std::string line = text::lossy_utf8(line_);
    line_.clear();
    if (line.empty()) {
        if (data_.empty()) return;
        std::string event;
        for (std::size_t i = 0; i < data_.size(); ++i) {
            if (i) event.push_back('\n');
            event.append(data_[i]);
        }
        data_.clear();
        finished_.push_back(std::move(event));
        return;
    }
    if (line.front() == ':') return;
    const std::size_t colon = line.find(':');
    if (std::string_view(line).substr(0, colon) != "data") return;
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.erase(0, 1);
    data_.push_back(std::move(value));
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
        for (const std::string& event : splitter.feed(piece)) {
            const std::string line = event_line(event);
            if (!answered) {
                if (auto value = text::parse_json(line); value && value->is_object()) {
                    const auto it = value->find("id");
                    if (it != value->end() && same_json(*it, id) && !value->contains("method")) answered = true;
                }
            }
            if (!write_line(out, line)) return;
        }
    }
    if (!answered) write_line(out, error_line(id, 1001, STREAM_CLOSED));
}

} // namespace quorvy_mcp_bridge
