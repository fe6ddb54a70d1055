/*
 * Checks, repairs, trims and cuts UTF-8 text, encodes Base64 and parses JSON within a budget. The
 * UTF-8 helpers rest on sequence_length, which measures one sequence or answers 0; each caller
 * decides whether a 0 ends its work, is replaced or counts as one byte. The views from trim and
 * first_chars point into the caller's buffer, which must outlive them. answer_id does not go
 * through parse_json: the parser feeds its events to AnswerIdScan, which builds the id's value
 * alone and hands it out through take once the parse has ended.
 */
#include "bin/quorvy_mcp_bridge/text.hpp"

#include <cstdint>

namespace quorvy_mcp_bridge::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
    // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
    // have a one-byte form; like a stray continuation byte they reach the final return 0.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        // E0 80..9F would be a longer form of a value below U+0800.
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
        // ED A0..BF would encode the surrogates U+D800 to U+DFFF, which are not scalar values.
        if (c == 0xED && b(i + 1) > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        // The same two limits for four bytes: F0 80..8F is a longer form of a value below U+10000,
        // and F4 90 or more passes U+10FFFF.
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// The longest prefix of an invalid sequence that is a valid start, so that
// one U+FFFD replaces it (at least one byte).
std::size_t invalid_length(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes E2 82 41 give want = 3; 82 is accepted and 41 is not, so n is 2: one replacement
    // stands for E2 82, and 41 is read next as a letter.
    std::size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    std::size_t n = 1;
    while (n < want && i + n < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[i + n]);
        unsigned char lo = 0x80, hi = 0xBF;
        // The second byte has the same narrowed ranges as in sequence_length. ED A0 80 therefore
        // stops at n = 1, and A0 and 80 each fail on their own afterwards, which makes three
        // replacements.
        if (n == 1 && c == 0xE0) lo = 0xA0;
        if (n == 1 && c == 0xED) hi = 0x9F;
        if (n == 1 && c == 0xF0) lo = 0x90;
        if (n == 1 && c == 0xF4) hi = 0x8F;
        if (d < lo || d > hi) break;
        ++n;
    }
    return n;
}

// len must be the non-zero result of sequence_length for the same i, since nothing is checked here
// and a 0 would be read as four bytes. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    // Only a first guess: one invalid byte grows to the three bytes of U+FFFD, so the output can
    // become longer than the input.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = sequence_length(s, i)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_length(s, i);
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = sequence_length(s, begin);
        if (n == 0 || !white_space(decode_at(s, begin, n))) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Steps back over at most three continuation bytes to the lead byte of the last character,
        // and never before begin.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // sequence_length looks at the whole of s, not just up to end, so the length must match
        // exactly. A stray continuation byte gives 0, which never equals end - start, and the
        // trimming stops there.
        const std::size_t n = sequence_length(s, start);
        if (n != end - start || !white_space(decode_at(s, start, n))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        const std::size_t len = sequence_length(s, i);
        // An invalid byte counts as one character, so the loop moves on for any input.
        i += len ? len : 1;
    }
    return s.substr(0, i);
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes 4D 61 6E ("Man") form 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
    }
    // One or two bytes are left over, and the missing low bits count as zero. "M" alone gives 19
    // and 16, so "TQ==".
    if (const std::size_t rest = bytes.size() - i) {
        const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string flatten_line_breaks(std::string_view s) {
    std::string out(s);
    // The length stays the same, so a CR LF pair becomes two spaces.
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::optional<Json> parse_json(std::string_view s) {
    auto value = quorvy::common::parse_json(s, quorvy::common::kMcpMessageBudget);
    if (!value) return std::nullopt;
    return std::move(*value);
}

namespace {

// Keeps only the top object's `id` (built on the message budget) and whether
// it names `method`; every other value is only counted in depth.
class AnswerIdScan {
public:
    using Builder = quorvy::common::budget_detail::BudgetedBuilder;

    bool null() { return scalar([](Builder& b) { return b.null(); }); }
    bool boolean(bool v) { return scalar([v](Builder& b) { return b.boolean(v); }); }
    bool number_integer(Json::number_integer_t v) { return scalar([v](Builder& b) { return b.number_integer(v); }); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar([v](Builder& b) { return b.number_unsigned(v); }); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        return scalar([v, &s](Builder& b) { return b.number_float(v, s); });
    }
    bool string(Json::string_t& v) { return scalar([&v](Builder& b) { return b.string(v); }); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t n) { return open([n](Builder& b) { return b.start_object(n); }, true); }
    bool start_array(std::size_t n) { return open([n](Builder& b) { return b.start_array(n); }, false); }
    bool end_object() { return close([](Builder& b) { return b.end_object(); }); }
    bool end_array() { return close([](Builder& b) { return b.end_array(); }); }
    // Inside the id every key belongs to the id's builder. Elsewhere only names at depth 1 matter,
    // so an "id" or "method" nested in another member changes nothing.
    bool key(Json::string_t& name) {
        if (id_ && id_depth_ > 0) return id_->key(name);
        if (depth_ == 1) {
            in_id_ = name == "id";
            if (name == "method") has_method_ = true;
        }
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // A false from a handler makes sax_parse return false, and take then yields nothing.
        return false;
    }

    // The decision has to wait for the end of the text, because a "method" may come after the id.
    std::optional<Json> take(bool parsed) {
        if (!parsed || !top_object_ || has_method_ || !id_) return std::nullopt;
        auto id = id_->take(true);
        if (!id) return std::nullopt;
        return std::move(*id);
    }

private:
    // A value at the top object's `id` starts the id's builder.
    bool starts_id() {
        if (depth_ != 1 || !in_id_) return false;
        // The mark covers one value only. With a repeated "id" the emplace below replaces the
        // earlier builder, so the last one counts.
        in_id_ = false;
        id_.emplace(quorvy::common::kMcpMessageBudget, quorvy::common::RepeatedKeys::keep_last);
        return true;
    }
    template <class F>
    bool scalar(F&& f) {
        // id_depth_ is above 0 only while an array or object id is open. For a scalar id it stays
        // 0, so later members pass by the finished builder and are skipped with true.
        if (id_ && id_depth_ > 0) return f(*id_);
        if (starts_id()) return f(*id_);
        return true;
    }
    template <class F>
    bool open(F&& f, bool object) {
        if (id_ && id_depth_ > 0) {
            ++depth_;
            ++id_depth_;
            return f(*id_);
        }
        if (depth_ == 0) top_object_ = object;
        // Must run before depth_ is raised, since it looks for depth 1, the level of the top
        // object's members.
        const bool id = starts_id();
        ++depth_;
        if (!id) return true;
        id_depth_ = 1;
        return f(*id_);
    }
    template <class F>
    bool close(F&& f) {
        --depth_;
        // The bracket that closes the id itself still goes to the builder and brings id_depth_
        // from 1 to 0.
        if (id_ && id_depth_ > 0) {
            --id_depth_;
            return f(*id_);
        }
        return true;
    }

    std::size_t depth_ = 0;
    bool top_object_ = false;
    bool in_id_ = false;
    bool has_method_ = false;
    std::optional<Builder> id_;
    std::size_t id_depth_ = 0;  // levels open inside the id's value
};

}  // namespace

std::optional<Json> answer_id(std::string_view s) {
    AnswerIdScan scan;
    try {
        const bool parsed = Json::sax_parse(s, &scan);
        return scan.take(parsed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quorvy_mcp_bridge::text
