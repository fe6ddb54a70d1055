// Picture bytes of any of the five formats (and their EXIF blocks) through the
// thumbnail scaler: no crash, and any result is a PNG that fits 256 by 256.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "team_drive/preview/picture.hpp"
#include "team_drive/preview/thumbnail.hpp"

using quorvy::team_drive::thumbnail::Format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr Format kFormats[] = {Format::png, Format::jpeg, Format::gif, Format::webp, Format::bmp};
    const Format fallback = kFormats[data[0] % 5];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto png = quorvy::team_drive::thumbnail::scale(bytes, fallback);
    if (png) {
        if (png->size() < 33 || png->substr(0, 8) != "\x89PNG\r\n\x1a\n") std::abort();
        auto be32 = [&](std::size_t at) {
            return std::uint32_t(std::uint8_t((*png)[at])) << 24 | std::uint32_t(std::uint8_t((*png)[at + 1])) << 16 |
                   std::uint32_t(std::uint8_t((*png)[at + 2])) << 8 | std::uint8_t((*png)[at + 3]);
        };
        if (be32(16) == 0 || be32(16) > 256 || be32(20) == 0 || be32(20) > 256) std::abort();
    }
    const std::span<const std::uint8_t> exif(data + 1, size - 1);
    if (auto o = quorvy::team_drive::thumbnail::exif_orientation(exif); o && (*o < 1 || *o > 8)) std::abort();
    return 0;
}
