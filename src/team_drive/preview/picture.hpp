#pragma once
// Decoded pictures of the thumbnail path: the decoders (PNG and JPEG in their
// own colour type and depth, GIF, WebP and BMP as 8-bit RGB or RGBA), the EXIF
// orientation, the area-average shrink and the PNG encoder. Internal to the
// thumbnail module.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvy::team_drive::thumbnail {

enum class Format { png, jpeg, gif, webp, bmp };

inline constexpr std::uint32_t kMaxSide = 12000;
inline constexpr std::uint64_t kMaxPixelBytes = 268435456;

// Samples row by row, channels interleaved; 16-bit samples in host order.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    unsigned depth = 8;     // bits per sample: 8 or 16
    std::vector<std::uint8_t> data;
    // The picture's EXIF block, as libexif takes it (TIFF data after "Exif\0\0").
    std::vector<std::uint8_t> exif;
};

// Whether a decoder's announced size is within the limits.
bool within_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

std::optional<Picture> decode_png(std::span<const std::uint8_t> bytes);
std::optional<Picture> decode_jpeg(std::span<const std::uint8_t> bytes);
std::optional<Picture> decode_pixbuf(std::span<const std::uint8_t> bytes, Format format);

// The EXIF block of a WebP file's RIFF "EXIF" chunk, empty when there is none.
std::vector<std::uint8_t> webp_exif(std::span<const std::uint8_t> bytes);
// The orientation (1 to 8) that the EXIF block names, or none.
std::optional<int> exif_orientation(std::span<const std::uint8_t> exif);
// The picture turned and mirrored as the orientation says.
Picture oriented(const Picture& picture, int orientation);
// The target size of the fit into 256 by 256; the picture's own when it fits.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height);
// Area average: every source pixel counts towards exactly one target pixel.
Picture shrink(const Picture& picture, std::uint32_t width, std::uint32_t height);
// PNG in the picture's colour type and depth, fast zlib, adaptive filters.
std::optional<std::string> encode_png(const Picture& picture);

}  // namespace quorvy::team_drive::thumbnail
