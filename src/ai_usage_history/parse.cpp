// The usage lines of the two log forms: Claude Code's assistant messages and
// Codex's token-count reports with their running totals.
#include <cstring>
#include <istream>

#include "ai_usage_history/ai_usage_history.hpp"
#include "common/bounded_read.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace quorvy::ai_usage_history::parse {
namespace {

// b must lie between 1 and 63, because 0 would shift by 64 bits, which is undefined. The callers
// pass fixed amounts from 13 to 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Mixes the four words in place. Each step uses the result of earlier ones, so reordering them
// changes every hash.
void sip_round(std::uint64_t v[4]) {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
}

// Takes one round for each 8-byte word and three at the end. Words are assembled byte by byte in
// little-endian order, so the result does not depend on the machine's byte order.
std::uint64_t siphash13(std::string_view bytes) {
    std::uint64_t v[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL};
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // The step through unsigned char matters: where char is signed, a byte of 0x80 or more
        // would be sign-extended and set all the higher bits.
        for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        v[3] ^= m;
        sip_round(v);
        v[0] ^= m;
    }
    // The top byte holds the length modulo 256 and the 0 to 7 leftover bytes fill the lower ones,
    // so they cannot collide. For 11 bytes, one word is taken above, then three bytes land in bits
    // 0 to 23 and the value 11 in bits 56 to 63.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    v[3] ^= last;
    sip_round(v);
    v[0] ^= last;
    v[2] ^= 0xff;
    for (int r = 0; r < 3; ++r) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t count(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_string(const Json* j, std::string_view value) { return j && j->is_string() && j->get_ref<const std::string&>() == value; }

// Gives an empty string when the timestamp is missing or not a string, and both line readers drop
// such a line.
std::string timestamp_hour(const Json& line) {
    const Json* ts = member(line, "timestamp");
    return ts && ts->is_string() ? hour_of(ts->get_ref<const std::string&>()) : std::string();
}

// Depth-limited, so a hostile line cannot nest its way into memory; a line
// that is not JSON reads as null.
Json parsed(std::string_view text) {
    auto v = common::parse_json(text);
    return v ? std::move(*v) : Json();
}

}  // namespace

std::uint64_t id_key_of(std::string_view id) {
    std::string bytes(id);
    bytes += '\xFF';
    const std::uint64_t h = siphash13(bytes);
    // 0 is reserved for an entry without an id, which the scan never merges, so a real hash of 0
    // has to move.
    return h == 0 ? 1 : h;
}

// Cuts "2025-03-04T09:15:00Z" to "2025-03-04T09". Only the length and the T at index 10 are
// checked, not the digits.
std::string hour_of(std::string_view t) {
    if (t.size() < 13 || t[10] != 'T') return {};
    // A continuation byte right after the cut means the cut would split a UTF-8 character and
    // leave invalid text.
    if (t.size() > 13 && (static_cast<unsigned char>(t[13]) & 0xC0) == 0x80) return {};
    return std::string(t.substr(0, 13));
}

std::optional<Entry> claude_line(std::string_view text) {
    // Looks for the quoted words in the raw text first, so that most lines are never parsed. The
    // fields are still checked after parsing, since the words may also occur inside a message.
    if (text.find("\"usage\"") == std::string_view::npos || text.find("\"assistant\"") == std::string_view::npos)
        return std::nullopt;
    const Json line = parsed(text);
    if (!is_string(member(line, "type"), "assistant")) return std::nullopt;
    const Json* message = member(line, "message");
    if (!message) return std::nullopt;
    const Json* usage = member(*message, "usage");
    const Json* model = member(*message, "model");
    if (!usage || !usage->is_object() || !model || !model->is_string()) return std::nullopt;
    const std::string& name = model->get_ref<const std::string&>();
    if (name.empty() || name.starts_with('<')) return std::nullopt;
    Entry e;
    e.hour = timestamp_hour(line);
    if (e.hour.empty()) return std::nullopt;
    e.model = name;
    // The same message can appear on several lines; this key lets the scan merge them. Without an
    // id it stays 0 and the entry counts on its own.
    if (const Json* id = member(*message, "id"); id && id->is_string()) e.id_key = id_key_of(id->get_ref<const std::string&>());
    e.input = count(*usage, "input_tokens");
    e.output = count(*usage, "output_tokens");
    e.cache_read = count(*usage, "cache_read_input_tokens");
    e.cache_write = count(*usage, "cache_creation_input_tokens");
    if (e.input == 0 && e.output == 0 && e.cache_read == 0 && e.cache_write == 0) return std::nullopt;
    return e;
}

// Lines must arrive in log order with one state for each log, because a report takes its model
// from the last turn_context before it and may need the totals of the report before it.
std::optional<Entry> codex_line(std::string_view text, CodexState& state) {
    if (text.find("token_count") == std::string_view::npos && text.find("turn_context") == std::string_view::npos)
        return std::nullopt;
    const Json line = parsed(text);
    const Json* type = member(line, "type");
    const Json* payload = member(line, "payload");
    if (is_string(type, "turn_context")) {
        // A missing or empty model leaves the previous one in force.
        if (payload)
            if (const Json* model = member(*payload, "model"); model && model->is_string() && !model->get_ref<const std::string&>().empty())
                state.model = model->get<std::string>();
        return std::nullopt;
    }
    if (!is_string(type, "event_msg") || !payload || !is_string(member(*payload, "type"), "token_count")) return std::nullopt;
    const Json* info = member(*payload, "info");
    // A null value stands in for missing info, so both lookups below give null pointers and the
    // line is dropped.
    const Json none;
    const Json& in = info ? *info : none;
    const Json* total = member(in, "total_token_usage");
    const Json* last = member(in, "last_token_usage");
    bool has_current = false;
    std::uint64_t current[3] = {0, 0, 0};
    if (total && total->is_object()) {
        has_current = true;
        current[0] = count(*total, "input_tokens");
        current[1] = count(*total, "cached_input_tokens");
        current[2] = count(*total, "output_tokens");
    }
    std::uint64_t counts[3] = {0, 0, 0};
    if (last && last->is_object()) {
        // Unchanged running totals mean the same report was written again, and adding its last
        // usage would count those tokens twice.
        if (has_current && state.has_previous && std::memcmp(current, state.previous, sizeof current) == 0)
            return std::nullopt;
        counts[0] = count(*last, "input_tokens");
        counts[1] = count(*last, "cached_input_tokens");
        counts[2] = count(*last, "output_tokens");
    } else {
        if (!has_current) return std::nullopt;
        // Without last usage the turn is the growth of the totals. From 1000, 600, 50 to 1500,
        // 900, 80 the counts are 500, 300, 30. If any total fell, the counter is taken to have
        // started again and the current totals count whole, which also avoids an unsigned wrap.
        // The first report counts whole too.
        const bool grew = state.has_previous && current[0] >= state.previous[0] && current[1] >= state.previous[1] &&
                          current[2] >= state.previous[2];
        for (int k = 0; k < 3; ++k) counts[k] = grew ? current[k] - state.previous[k] : current[k];
    }
    // Stored before the checks below, so a report dropped for its timestamp still moves the base
    // and its tokens do not slip into the next difference.
    if (has_current) {
        std::memcpy(state.previous, current, sizeof current);
        state.has_previous = true;
    }
    Entry e;
    e.hour = timestamp_hour(line);
    if (e.hour.empty()) return std::nullopt;
    if (counts[0] == 0 && counts[1] == 0 && counts[2] == 0) return std::nullopt;
    e.model = state.model;
    // Cached tokens are part of the input count, so counts of 500 and 300 give input 200 and
    // cache_read 300.
    e.input = counts[0] > counts[1] ? counts[0] - counts[1] : 0;
    e.cache_read = counts[1];
    e.output = counts[2];
    return e;
}

std::vector<Entry> log_entries(std::istream& in, bool codex) {
    std::vector<Entry> entries;
    // Fresh for each call, so neither a model nor totals carry over from one log to the next.
    CodexState state;
    std::string line;
    line.reserve(8192);
    for (common::LineRead read; (read = common::read_line(in, line, kLineLimit)) != common::LineRead::End;) {
        if (read == common::LineRead::TooLong) {
            common::logger("quorvy::ai_usage_history")->warn("usage: skipped a log line over {} bytes", kLineLimit);
            continue;
        }
        // Checked before parsing, so the model names and hours taken from a line are valid UTF-8.
        if (!common::is_valid_utf8(line)) continue;
        auto e = codex ? codex_line(line, state) : claude_line(line);
        if (e) entries.push_back(std::move(*e));
    }
    return entries;
}

}  // namespace quorvy::ai_usage_history::parse
