// The pure parts of the stdio transport: line splitting, reading one line,
// the error-text window and the hint made from it.
#include <charconv>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "mcp_client/stdio/stdio.hpp"

namespace quorvy::mcp_client::stdio {

bool LineBuffer::valid(std::string_view line) { return common::is_valid_utf8(line); }

std::expected<std::optional<rpc::Incoming>, std::string> read_line(std::string_view line,
                                                                   const common::JsonBudget& budget) {
    line = common::trim(line);
    if (line.empty()) return std::nullopt;
    auto parsed = common::parse_json(line, budget);
    if (!parsed) {
        if (rpc::over_budget(parsed.error())) return std::unexpected(std::move(parsed.error()));
        // An object that breaks off is a message gone wrong, not a log line:
        // the answer it carried fails with its reason.
        if (line.starts_with('{')) return std::unexpected(std::string(kMalformedLine) + parsed.error());
        return std::nullopt;
    }
    return rpc::classify(std::move(*parsed));
}

namespace {

// Parser events that keep nothing but the top-level "id" when it is a whole
// number, and stop at it.
class TopLevelId {
public:
    using Json = common::json::Json;
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t v) {
        if (v >= 0) return number_unsigned(static_cast<Json::number_unsigned_t>(v));
        return scalar();
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        // Found: the rest of the line is not read.
        if (at_id_) {
            id = v;
            return false;
        }
        return scalar();
    }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
    bool string(Json::string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return scalar(); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name) {
        at_id_ = depth_ == 1 && name == "id";
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }
    std::optional<std::uint64_t> id;

private:
    bool scalar() {
        at_id_ = false;
        return true;
    }
    bool open() {
        at_id_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
    bool at_id_ = false;
};

}  // namespace

std::optional<std::uint64_t> refused_answer_id(std::string_view line) {
    TopLevelId found;
    try {
        (void)common::json::Json::sax_parse(line, &found);
    } catch (const std::exception&) {
    }
    return found.id;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole number that closes the tail as its last member, "id":N}. A quote
// after a comma or a brace opens a string, so such an end is the top-level
// object's own member whenever the line is JSON.
std::optional<std::uint64_t> closing_id(std::string_view tail) {
    auto drop_blanks = [&] {
        while (!tail.empty() && blank(tail.back())) tail.remove_suffix(1);
    };
    drop_blanks();
    if (!tail.ends_with('}')) return std::nullopt;
    tail.remove_suffix(1);
    drop_blanks();
    std::size_t digits = 0;
    while (digits < tail.size() && digits < 20 && tail[tail.size() - 1 - digits] >= '0' &&
           tail[tail.size() - 1 - digits] <= '9')
        ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t id = 0;
    const std::string_view number = tail.substr(tail.size() - digits);
    if (std::from_chars(number.data(), number.data() + number.size(), id).ec != std::errc()) return std::nullopt;
    tail.remove_suffix(digits);
    drop_blanks();
    if (!tail.ends_with(':')) return std::nullopt;
    tail.remove_suffix(1);
    drop_blanks();
    if (!tail.ends_with("\"id\"")) return std::nullopt;
    tail.remove_suffix(4);
    drop_blanks();
    if (!tail.ends_with(',') && !tail.ends_with('{')) return std::nullopt;
    return id;
}

}  // namespace

std::optional<std::uint64_t> long_answer_id(const LineBuffer::LongLine& line) {
    if (auto id = refused_answer_id(line.head)) return id;
    if (line.ended) return closing_id(line.tail);
    return std::nullopt;
}

void append_error_text(std::string& text, std::string_view piece) {
    text.append(piece);
    if (text.size() <= kErrorTextLimit) return;
    std::size_t cut = text.size() - kErrorTextLimit;
    // Move forward past continuation bytes so a character is never split.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
}

void append_error_bytes(std::string& text, std::string& carry, std::string_view bytes) {
    carry.append(bytes);
    append_error_text(text, rpc::take_utf8(carry));
}

std::string hint_of(std::string_view error_text) {
    const std::string_view text = common::trim(error_text);
    if (text.empty()) return {};
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    const std::size_t first = lines.size() > 4 ? lines.size() - 4 : 0;
    std::string out = " It said: ";
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i != first) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

}  // namespace quorvy::mcp_client::stdio
