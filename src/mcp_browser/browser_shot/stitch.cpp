// Joining capture tiles into one picture and writing it as JPEG, with
// gdk-pixbuf's decoders and its baseline JPEG writer.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>

#include "mcp_browser/browser_shot/browser_shot.hpp"

namespace quorvy::mcp::browser_shot {

namespace {

// Decodes picture tiles, stacks them top to bottom on a white RGB canvas and encodes that canvas
// as one JPEG. The size joined so far is handed to each decode, so the limits are tested as tiles
// arrive and before the canvas is allocated. GLib objects are held in unique_ptrs with this
// deleter, so each early return drops exactly the one reference it owns.
struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, Unref>;

// The joined size so far; a decoder stops before it allocates a tile that
// would take the join past its limits.
struct JoinedSize {
    std::uint64_t width = 0, height = 0;
    // The join is as wide as its widest tile and as tall as all tiles together. With 1000x800 so
    // far, a 1200x500 tile makes 1200 x 1300, or 1,560,000 pixels.
    bool fits(std::uint64_t tile_width, std::uint64_t tile_height) const {
        const std::uint64_t w = std::max(width, tile_width);
        return w <= kMaxJoinedWidth && w * (height + tile_height) <= kMaxJoinedPixels;
    }
};

// Runs once the header has given the size. Non-positive sizes are caught before the casts, which
// would turn -1 into a huge number. Setting the size to 0 by 0 tells the loader to stop.
void refuse_oversized(GdkPixbufLoader* loader, int width, int height, gpointer joined) {
    if (width <= 0 || height <= 0 ||
        !static_cast<const JoinedSize*>(joined)->fits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Returns null for a picture that is broken, refused for its size or not 8-bit RGB. The handler
// keeps a pointer to `joined`, which is valid because the loader ends with this call.
PixbufPtr decode(const Bytes& bytes, const JoinedSize& joined) {
    std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new());
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(refuse_oversized), const_cast<JoinedSize*>(&joined));
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
    // Cleared so that close() starts with a null error, as GLib requires.
    if (error) g_clear_error(&error);
    // close() is needed even after a failed write, to let the decoder go.
    ok = gdk_pixbuf_loader_close(loader.get(), &error) && ok;
    if (error) g_clear_error(&error);
    if (!ok) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    // place copies raw bytes, so it depends on one byte per channel in RGB order.
    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return nullptr;
    // The loader owns the pixbuf and is released on return, so the result needs a reference of its
    // own.
    return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

// Copies the tile's RGB (alpha dropped) into the canvas at row y, cut to the canvas.
void place(const GdkPixbuf* tile, Canvas& canvas, std::uint64_t y) {
    const auto width = static_cast<std::uint64_t>(gdk_pixbuf_get_width(tile));
    const auto height = static_cast<std::uint64_t>(gdk_pixbuf_get_height(tile));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(tile));
    const auto channels = static_cast<std::size_t>(gdk_pixbuf_get_n_channels(tile));
    const guint8* pixels = gdk_pixbuf_read_pixels(tile);
    // A tile narrower than the canvas leaves the rest of its rows white.
    const std::uint64_t columns = std::min<std::uint64_t>(width, canvas.width);
    for (std::uint64_t row = 0; row < height && y + row < canvas.height; ++row) {
        // Rows may end in padding, so the step is the stride and not width times channels: 5 RGB
        // pixels are 15 bytes, but a row may take 16.
        const guint8* from = pixels + row * stride;
        std::uint8_t* to = canvas.rgb.data() + (y + row) * canvas.width * 3;
        // Without alpha a whole row can be copied at once; otherwise the first three bytes of each
        // pixel are taken singly.
        if (channels == 3) {
            std::memcpy(to, from, columns * 3);
            continue;
        }
        for (std::uint64_t x = 0; x < columns; ++x) std::memcpy(to + x * 3, from + x * channels, 3);
    }
}

}  // namespace

// No tiles gives no picture, and one tile is returned byte for byte, with no loss from encoding it
// again. If any of several tiles fails, the whole join fails rather than leaving a gap.
std::optional<Bytes> stitch(const std::vector<Bytes>& tiles) {
    if (tiles.empty()) return std::nullopt;
    if (tiles.size() == 1) return tiles.front();

    std::vector<PixbufPtr> decoded;
    decoded.reserve(tiles.size());
    JoinedSize joined;
    for (const Bytes& tile : tiles) {
        PixbufPtr pixbuf = decode(tile, joined);
        if (!pixbuf) return std::nullopt;
        const auto width = static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf.get()));
        const auto height = static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf.get()));
        // Also for a decoder that does not ask before it allocates.
        if (!joined.fits(width, height)) return std::nullopt;
        joined = {std::max(joined.width, width), joined.height + height};
        decoded.push_back(std::move(pixbuf));
    }
    const std::uint64_t width = joined.width, height = joined.height;

    Canvas canvas{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    // White fill, which stays visible beside narrower tiles.
    canvas.rgb.assign(width * height * 3, 255);
    std::uint64_t y = 0;
    for (const PixbufPtr& tile : decoded) {
        place(tile.get(), canvas, y);
        // Tiles 800 and 400 rows tall start at rows 0 and 800 and fill a canvas of 1200.
        y += static_cast<std::uint64_t>(gdk_pixbuf_get_height(tile.get()));
    }
    // The tiles are already copied; freeing them here keeps them from taking up memory during the
    // encoding.
    decoded.clear();
    auto jpeg = encode_jpeg(canvas, kJoinedQuality);
    if (!jpeg) return std::nullopt;
    return std::move(*jpeg);
}

std::expected<Bytes, NativeError> encode_jpeg(const Canvas& image, std::uint8_t quality) {
    const NativeError encode_failed = NativeError::failed("capture_failed", "The picture could not be encoded.");
    const std::uint64_t stride = std::uint64_t{image.width} * 3;
    // The buffer must hold exactly width x height x 3 bytes, since the pixbuf reads it by these
    // sizes alone. The stride and height must also fit the int parameters below.
    if (image.width == 0 || image.height == 0 || image.rgb.size() != stride * image.height ||
        stride > static_cast<std::uint64_t>(G_MAXINT) || image.height > static_cast<std::uint32_t>(G_MAXINT))
        return std::unexpected(encode_failed);
    // The pixbuf borrows the canvas's pixels; nothing is copied.
    PixbufPtr pixbuf(gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8,
                                              static_cast<int>(image.width), static_cast<int>(image.height),
                                              static_cast<int>(stride), nullptr, nullptr));
    if (!pixbuf) return std::unexpected(encode_failed);
    // The JPEG writer takes its options as text, and this string must live until the save call
    // returns.
    const std::string quality_text = std::to_string(quality);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", &error, "quality",
                                              quality_text.c_str(), nullptr);
    if (error) g_clear_error(&error);
    if (!ok || !buffer) {
        g_free(buffer);
        return std::unexpected(encode_failed);
    }
    // Copied into a Bytes because the buffer was allocated by GLib and has to be released with
    // g_free.
    Bytes jpeg(reinterpret_cast<const std::uint8_t*>(buffer), reinterpret_cast<const std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return jpeg;
}

}  // namespace quorvy::mcp::browser_shot
