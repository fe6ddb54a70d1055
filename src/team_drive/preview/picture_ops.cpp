/*
 * Turns a decoded picture upright and shrinks it to thumbnail size, after finding the EXIF
 * orientation that says how to turn it. On the thumbnail path the steps follow one another: the
 * orientation is read from the EXIF block, the picture is turned, the target size is worked out
 * from the turned sides, and the samples are averaged down. The functions share no state; they
 * leave their input as it is and return results by value. The pixel arithmetic relies on rows
 * packed without padding, so data must hold width * height * channels * depth / 8 bytes.
 */
#include <cmath>
#include <cstring>

#include <libexif/exif-data.h>

#include "common/hot_loop.hpp"
#include "team_drive/preview/picture.hpp"

namespace quorvy::team_drive::thumbnail {

namespace {
// Each byte is widened to 32 bits before its shift, so p[3] << 24 cannot run into the sign bit of
// int. The bytes 0A 00 00 00 give 10 on a host of either byte order.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
}  // namespace

std::vector<std::uint8_t> webp_exif(std::span<const std::uint8_t> bytes) {
    // The size field at offset 4 is not consulted; the chunk lengths are held against the real end
    // of the bytes instead.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WEBP", 4) != 0)
        return {};
    std::size_t at = 12;
    // A chunk of odd length is padded to an even one; the last pad may be missing.
    while (at <= bytes.size() && bytes.size() - at >= 8) {
        const std::uint32_t len = le32(bytes.data() + at + 4);
        const std::size_t body = at + 8;
        // The loop condition left at least 8 bytes after at, so this subtraction cannot wrap. A
        // chunk that claims more than remains ends the search with no EXIF.
        if (len > bytes.size() - body) return {};
        if (std::memcmp(bytes.data() + at, "EXIF", 4) == 0) {
            const std::uint8_t* p = bytes.data() + body;
            std::size_t n = len;
            // Some writers keep the JPEG-style "Exif\0\0" head in the chunk.
            if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) p += 6, n -= 6;
            return {p, p + n};
        }
        // A 5-byte chunk at 12 has its body at 20 and its successor at 26. Without the last pad,
        // at lands one past the end, which is why the loop compares it with the size before
        // subtracting.
        at = body + len + (len & 1);
    }
    return {};
}

std::optional<int> exif_orientation(std::span<const std::uint8_t> exif) {
    // The cap also keeps the block's length, 6 bytes more, within the unsigned that libexif takes.
    if (exif.empty() || exif.size() > 0xFFFFFF) return std::nullopt;
    // libexif wants the "Exif\0\0" head before the TIFF data.
    std::vector<std::uint8_t> block(6 + exif.size());
    std::memcpy(block.data(), "Exif\0\0", 6);
    std::memcpy(block.data() + 6, exif.data(), exif.size());
    ExifData* data = exif_data_new();
    if (!data) return std::nullopt;
    // Read the tags as recorded: libexif's option 1 << 1 (on by default) would
    // add and "correct" tags while loading.
    constexpr auto kFixTagsOnLoad = static_cast<ExifDataOption>(1 << 1);
    // This has to come before the load, because the option acts while the tags are being read.
    exif_data_unset_option(data, kFixTagsOnLoad);
    exif_data_load_data(data, block.data(), static_cast<unsigned>(block.size()));
    std::optional<int> out;
    ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    // exif_get_short reads two bytes whatever the entry declares, so the format, count and size
    // are checked first.
    if (entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data && entry->size >= 2) {
        // The bytes 00 06 mean 6 in a big-endian block but 1536 in a little-endian one, so the
        // block's own order is used.
        const int value = exif_get_short(entry->data, exif_data_get_byte_order(data));
        if (value >= 1 && value <= 8) out = value;
    }
    // The entry belongs to data and goes with it; the value has already been copied into out.
    exif_data_unref(data);
    return out;
}

// Walks the target and fetches the source pixel that belongs at each place, so no target pixel is
// left out or written twice. Orientations 5 to 8 exchange the sides. With w = 4, h = 3 and
// orientation 6 the result is 3 by 4, and its pixel (0, 0) comes from source (0, 2), the bottom
// left corner: a quarter turn clockwise. Values outside 2 to 8 return the picture unchanged.
QUORVY_NO_COVERAGE Picture oriented(const Picture& picture, int orientation) {
    if (orientation < 2 || orientation > 8) return picture;
    const std::uint32_t w = picture.width, h = picture.height;
    const bool swap = orientation >= 5;
    Picture out;
    out.width = swap ? h : w;
    out.height = swap ? w : h;
    out.channels = picture.channels;
    out.depth = picture.depth;
    const std::size_t px = std::size_t{picture.channels} * (picture.depth / 8);
    out.data.resize(picture.data.size());
    for (std::uint32_t oy = 0; oy < out.height; ++oy) {
        for (std::uint32_t ox = 0; ox < out.width; ++ox) {
            std::uint32_t sx = ox, sy = oy;
            switch (orientation) {
                case 2: sx = w - 1 - ox; break;
                case 3: sx = w - 1 - ox, sy = h - 1 - oy; break;
                case 4: sy = h - 1 - oy; break;
                case 5: sx = oy, sy = ox; break;
                case 6: sx = oy, sy = h - 1 - ox; break;
                case 7: sx = w - 1 - oy, sy = h - 1 - ox; break;
                case 8: sx = w - 1 - oy, sy = ox; break;
            }
            std::memcpy(out.data.data() + (std::size_t{oy} * out.width + ox) * px,
                        picture.data.data() + (std::size_t{sy} * w + sx) * px, px);
        }
    }
    return out;
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height) {
    if (width <= 256 && height <= 256) return {width, height};
    // The smaller ratio wins, so the longer side becomes 256 and the proportions stay: 1000 by 500
    // gives 0.256 and thus 256 by 128.
    const double ratio = std::min(256.0 / width, 256.0 / height);
    auto side = [ratio](std::uint32_t v) {
        // A very thin picture would round to a side of zero; 4000 by 3 becomes 256 by 1 instead.
        return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
    };
    return {side(width), side(height)};
}

namespace {

// Source column x counts towards target column x * tw / w (and rows alike),
// so each target column takes one run of source columns.
template <class Sample, unsigned N>
QUORVY_NO_COVERAGE void average_into(const Picture& in, Picture& out) {
    // The target sides must be at least 1 and no larger than the source sides. Otherwise some
    // target column would get no source column, and its count, the divisor below, would be zero.
    const std::uint32_t w = in.width, h = in.height, tw = out.width, th = out.height;
    std::vector<std::uint32_t> col_end(tw, 0);
    // Later columns overwrite earlier ones, which leaves the exclusive end of each run: w = 5 and
    // tw = 2 map the columns to 0 0 0 1 1, so col_end is {3, 5}.
    for (std::uint32_t x = 0; x < w; ++x) col_end[static_cast<std::uint32_t>(std::uint64_t{x} * tw / w)] = x + 1;
    std::vector<std::uint64_t> sums(std::size_t{tw} * N, 0);
    const auto* src = reinterpret_cast<const Sample*>(in.data.data());
    auto* dst = reinterpret_cast<Sample*>(out.data.data());
    std::uint32_t row_start = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t ty = static_cast<std::uint32_t>(std::uint64_t{y} * th / h);
        const Sample* p = src + std::size_t{y} * w * N;
        std::uint64_t* sum = sums.data();
        for (std::uint32_t tx = 0, x = 0; tx < tw; ++tx, sum += N) {
            std::uint64_t acc[N] = {};
            for (; x < col_end[tx]; ++x, p += N)
                for (unsigned c = 0; c < N; ++c) acc[c] += p[c];
            for (unsigned c = 0; c < N; ++c) sum[c] += acc[c];
        }
        const bool last_of_target = y + 1 == h || static_cast<std::uint32_t>(std::uint64_t{y + 1} * th / h) != ty;
        if (!last_of_target) continue;
        // Source rows gathered since the previous target row was written; the runs can differ in
        // length, so the divisor is worked out anew each time.
        const std::uint64_t rows = y + 1 - row_start;
        std::uint32_t first = 0;
        for (std::uint32_t tx = 0; tx < tw; ++tx) {
            const std::uint64_t count = rows * (col_end[tx] - first);
            first = col_end[tx];
            for (unsigned c = 0; c < N; ++c) {
                auto& s = sums[std::size_t{tx} * N + c];
                // Adding half the count rounds to the nearest value: a sum of 7 over 2 pixels
                // gives (7 + 1) / 2 = 4.
                dst[(std::size_t{ty} * tw + tx) * N + c] = static_cast<Sample>((s + count / 2) / count);
                s = 0;
            }
        }
        row_start = y + 1;
    }
}

template <class Sample>
void average_into(const Picture& in, Picture& out) {
    // Makes the channel count a compile-time constant for the inner loops; anything but 1 to 3 is
    // treated as four channels.
    switch (in.channels) {
        case 1: return average_into<Sample, 1>(in, out);
        case 2: return average_into<Sample, 2>(in, out);
        case 3: return average_into<Sample, 3>(in, out);
        default: return average_into<Sample, 4>(in, out);
    }
}

}  // namespace

Picture shrink(const Picture& picture, std::uint32_t width, std::uint32_t height) {
    if (width == picture.width && height == picture.height) return picture;
    Picture out;
    out.width = width;
    out.height = height;
    out.channels = picture.channels;
    out.depth = picture.depth;
    out.data.resize(std::size_t{width} * height * picture.channels * (picture.depth / 8));
    if (picture.depth == 16)
        average_into<std::uint16_t>(picture, out);
    else
        average_into<std::uint8_t>(picture, out);
    return out;
}

}  // namespace quorvy::team_drive::thumbnail
