// The "range" values of drive-preview requests against a file size, beside a
// plain re-reading of the grammar.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "team_drive/preview/preview_protocol.hpp"

namespace {

using quorvy::team_drive::preview_protocol::Span;

std::string_view trim(std::string_view v) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    return v;
}

// Reads decimal digits after at most one '+'. Empty text, a lone "+", a '-' or a value above
// UINT64_MAX gives nothing.
std::optional<std::uint64_t> number(std::string_view n) {
    if (!n.empty() && n[0] == '+') n.remove_prefix(1);
    if (n.empty()) return std::nullopt;
    // The value is at most UINT64_MAX before each step, so in 128 bits the multiply and add cannot
    // wrap ahead of the check.
    unsigned __int128 value = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<Span> reference(std::string_view v, std::uint64_t size) {
    v = trim(v);
    if (v.substr(0, 6) != "bytes=") return std::nullopt;
    v = v.substr(6);
    // Of a list such as "0-5,10-20" only the first range is read.
    if (auto comma = v.find(','); comma != std::string_view::npos) v = v.substr(0, comma);
    v = trim(v);
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // Spaces around the dash stay in the halves, so "0 - 5" is refused by number(), as is "1-2-3",
    // whose second half is "2-3".
    const auto a = v.substr(0, dash), b = v.substr(dash + 1);
    unsigned __int128 first, last;
    // Suffix form: "-500" on a 1000-byte file gives 500 to 999, and a suffix longer than the file
    // starts at 0.
    if (a.empty()) {
        auto n = number(b);
        if (!n || *n == 0 || size == 0) return std::nullopt;
        first = *n > size ? 0 : size - *n;
        last = size - 1;
    } else {
        auto f = number(a);
        if (!f || size == 0) return std::nullopt;
        first = *f;
        if (b.empty()) {
            last = size - 1;
        } else {
            auto l = number(b);
            if (!l) return std::nullopt;
            // Size 0 has already returned, so size - 1 cannot wrap here.
            last = *l < size - 1 ? *l : size - 1;
        }
    }
    if (first >= size || first > last) return std::nullopt;
    // Both ends are inclusive, so a span holds at most 4194304 bytes: "0-" on a 10000000-byte file
    // ends at 4194303.
    if (last > first + 4194303) last = first + 4194303;
    return Span{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t file_size = 0;
    std::memcpy(&file_size, data, 8);
    if (data[0] & 1) file_size %= 100000;  // small sizes, so that typed numbers meet them
    const std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
    const auto got = quorvy::team_drive::preview_protocol::parse_range(value, file_size);
    const auto want = reference(value, file_size);
    if (got.has_value() != want.has_value()) std::abort();
    if (got && (got->first != want->first || got->last != want->last)) std::abort();
    // Checked apart from the comparison, so a mistake that both readers share still aborts.
    if (got && (got->last >= file_size || got->last - got->first >= 4194304)) std::abort();
    return 0;
}
