/*
 * Fills 16 bytes, stamps the version and variant bits over them and writes them as hex text; when
 * random bytes cannot be had, the error is returned instead of an id.
 */
#include "common/uuid.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include "common/secret.hpp"

namespace quorvy::common {
namespace {

std::string format(const std::array<std::uint8_t, 16>& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0f]);
    }
    return out;
}

// The high four bits of byte 6 take the version and the top two bits of byte 8 become 10; the
// others stay. For version 7, 0xAB in byte 6 becomes 0x7B, and 0xFF in byte 8 becomes 0xBF.
void set_version_and_variant(std::array<std::uint8_t, 16>& b, std::uint8_t version) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | (version << 4));
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
}

}  // namespace

std::expected<std::string, std::string> uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    if (auto r = random_fill(b); !r) return std::unexpected(r.error());
    set_version_and_variant(b, 4);
    return format(b);
}

std::expected<std::string, std::string> uuid_v7() {
    std::array<std::uint8_t, 16> b{};
    if (auto r = random_fill(std::span(b).subspan(6)); !r) return std::unexpected(r.error());
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const auto t = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
    // Most significant byte first, with shifts from 40 down to 0, so ids of later milliseconds
    // sort later as text.
    for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t >> (40 - 8 * i));
    set_version_and_variant(b, 7);
    return format(b);
}

}  // namespace quorvy::common
