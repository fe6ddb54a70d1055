/*
 * Reads picture dimensions straight from little-endian header fields, without decoding pixels. The
 * BMP reader checks length, form and offsets against the file size before it trusts a dimension.
 */
#include "common/picture_header.hpp"

#include <algorithm>
#include <iterator>

namespace quorvy::common::picture_header {
namespace {

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

}  // namespace

std::optional<Declared> bmp(std::span<const std::uint8_t> b, std::uint64_t file_size) {
    // The short forms are read up to offset 25, so 26 bytes cover every field used before the
    // longer palette check.
    if (b.size() < kCoreHeadBytes || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    const std::uint32_t offset = le32(b.data() + 10), header = le32(b.data() + 14);
    if (offset > file_size) return std::nullopt;
    static constexpr std::uint32_t kHeaders[] = {12, 16, 40, 52, 56, 64, 108, 124};
    if (std::ranges::find(kHeaders, header) == std::end(kHeaders)) return std::nullopt;
    if (header == 12) return Declared{le16(b.data() + 18), le16(b.data() + 20)};
    if (header >= 40) {
        // The loader allocates the palette the header declares (four bytes a
        // colour) before it reads it: it must lie inside the file.
        if (b.size() < kHeadBytes) return std::nullopt;
        const std::uint32_t bits = le16(b.data() + 28), used = le32(b.data() + 46);
        // A zero count means the full palette for the depth: with a 40-byte header at 8 bits, 256
        // colours need 14 + 40 + 1024 = 1078 bytes of file.
        const std::uint64_t colours = used != 0 ? used : bits <= 8 ? std::uint64_t{1} << bits : 0;
        if (14 + std::uint64_t{header} + colours * 4 > file_size) return std::nullopt;
    }
    const auto w = static_cast<std::int32_t>(le32(b.data() + 18)), h = static_cast<std::int32_t>(le32(b.data() + 22));
    if (w <= 0) return std::nullopt;
    // A negative height marks rows stored top down. Widening before the negation keeps the lowest
    // 32-bit value from overflowing.
    return Declared{static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h < 0 ? -std::int64_t{h} : h)};
}

std::optional<Declared> gif(std::span<const std::uint8_t> b) {
    if (b.size() < 10) return std::nullopt;
    return Declared{le16(b.data() + 6), le16(b.data() + 8)};
}

}  // namespace quorvy::common::picture_header
