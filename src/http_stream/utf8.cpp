#include "http_stream/utf8.hpp"

#include <cstdint>

namespace quorvy::http_stream {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Kind { Valid, IllFormed, Incomplete };
struct Scan {
    Kind kind;
    std::size_t length;  // of the character, the maximal ill-formed subpart, or the cut-off start
};

// One character at i, with the Unicode Standard's maximal-subpart rule.
Scan scan(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {Kind::Valid, 1};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {Kind::IllFormed, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {Kind::Incomplete, k};
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if (b < lo || b > hi) return {Kind::IllFormed, k};
        lo = 0x80;
        hi = 0xBF;
    }
    return {Kind::Valid, need + 1};
}

}  // namespace

std::string drain_utf8(std::string& carry) {
    std::string out;
    std::string_view s = carry;
    std::size_t p = 0, run = 0;
    while (p < s.size()) {
        const Scan r = scan(s, p);
        if (r.kind == Kind::Valid) {
            p += r.length;
            continue;
        }
        out.append(s.substr(run, p - run));
        if (r.kind == Kind::Incomplete) {
            carry.erase(0, p);
            return out;
        }
        out += kReplacement;
        p += r.length;
        run = p;
    }
    out.append(s.substr(run));
    carry.clear();
    return out;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    std::size_t p = 0, run = 0;
    while (p < s.size()) {
        const Scan r = scan(s, p);
        if (r.kind == Kind::Valid) {
            p += r.length;
            continue;
        }
        out.append(s.substr(run, p - run));
        out += kReplacement;
        p += r.length;
        run = p;
    }
    out.append(s.substr(run));
    return out;
}

}  // namespace quorvy::http_stream
