#pragma once
// The picture size a BMP or GIF header declares, read before any decoder sees
// the bytes: gdk-pixbuf's loaders size their buffers from these fields before
// they announce the size, so a hostile header must be turned away first.
#include <cstdint>
#include <optional>
#include <span>

namespace quorvy::common::picture_header {

struct Declared {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// A BMP's declared size, or nothing when its file header or its info header
// length is not one of the known forms, or its pixels or its palette start or
// end past `file_size`.
std::optional<Declared> bmp(std::span<const std::uint8_t> head, std::uint64_t file_size);
// A GIF's logical screen size, or nothing without one.
std::optional<Declared> gif(std::span<const std::uint8_t> head);

// How many leading bytes the two readers look at: all of them for a BMP with
// a full info header, the first 26 for the short forms.
inline constexpr std::size_t kHeadBytes = 50;
inline constexpr std::size_t kCoreHeadBytes = 26;

}  // namespace quorvy::common::picture_header
