// The Content-Range check of ranged download answers, beside a plain
// re-reading of the same rule.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "team_files/transfer/download.hpp"

namespace {

bool reference(std::string_view v, std::uint64_t offset) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    if (v.substr(0, 6) != "bytes ") return false;
    std::string_view n = v.substr(6);
    n = n.substr(0, n.find('-'));
    if (!n.empty() && n[0] == '+') n.remove_prefix(1);
    if (n.empty()) return false;
    unsigned __int128 value = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) return false;  // leading zeros are fine, overflow is not
    }
    return static_cast<std::uint64_t>(value) == offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t offset = 0;
    std::memcpy(&offset, data, 8);
    if (data[0] & 1) offset %= 100000;  // small offsets, so that digits can match
    const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
    if (quorvy::team_files::transfer::download::range_starts_at(header, offset) != reference(header, offset)) std::abort();
    return 0;
}
