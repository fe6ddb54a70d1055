#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jpeglib.h>
#include <png.h>

#include "common/picture_header.hpp"
#include "team_drive/preview/picture.hpp"

namespace quorvy::team_drive::thumbnail {

bool within_limits(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
    return width * height * bytes_per_pixel <= kMaxPixelBytes;
}

namespace {

bool host_is_little_endian() {
    const std::uint16_t probe = 1;
    std::uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// ---- PNG --------------------------------------------------------------------

struct PngSource {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

void png_read_from(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->bytes.size() - src->at) png_error(png, "truncated");
    std::memcpy(out, src->bytes.data() + src->at, n);
    src->at += n;
}

void png_quiet(png_structp, png_const_charp) {}
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct PngWriteSink {
    std::string out;
    std::vector<png_bytep> rows;
};

void png_write_to(png_structp png, png_bytep in, png_size_t n) {
    static_cast<PngWriteSink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(in), n);
}
void png_flush_none(png_structp) {}

// ---- JPEG -------------------------------------------------------------------

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

}  // namespace

std::optional<Picture> decode_png(std::span<const std::uint8_t> bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    // Everything that changes after setjmp lives behind one pointer that
    // does not, so a longjmp leaves nothing indeterminate or undestroyed.
    struct State {
        PngSource src;
        Picture pic;
        std::vector<png_bytep> rows;
    };
    State* const st = new State{PngSource{bytes, 0}, {}, {}};
    Picture* const result = &st->pic;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        delete st;
        return std::nullopt;
    }
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_read_fn(png, &st->src, png_read_from);
    png_read_info(png, info);
    const auto width = png_get_image_width(png, info);
    const auto height = png_get_image_height(png, info);
    if (!within_limits(width, height, 1)) png_error(png, "limits");
    // Palettes and grey below 8 bits widen to 8; a tRNS colour becomes alpha.
    png_set_expand(png);
    if (png_get_bit_depth(png, info) == 16 && host_is_little_endian()) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::uint64_t row_bytes = png_get_rowbytes(png, info);
    if (static_cast<std::uint64_t>(height) * row_bytes > kMaxPixelBytes) png_error(png, "limits");
    result->width = width;
    result->height = height;
    result->channels = png_get_channels(png, info);
    result->depth = png_get_bit_depth(png, info);
    if (result->channels < 1 || result->channels > 4 || (result->depth != 8 && result->depth != 16))
        png_error(png, "form");
    result->data.resize(static_cast<std::size_t>(row_bytes) * height);
    st->rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) st->rows[y] = result->data.data() + y * row_bytes;
    png_read_image(png, st->rows.data());
    png_read_end(png, nullptr);
#ifdef PNG_eXIf_SUPPORTED
    png_uint_32 exif_len = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exif_len, &exif) && exif && exif_len > 0) result->exif.assign(exif, exif + exif_len);
#endif
    png_destroy_read_struct(&png, &info, nullptr);
    Picture out = std::move(*result);
    delete st;
    return out;
}

std::optional<std::string> encode_png(const Picture& picture) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    PngWriteSink* const sink = new PngWriteSink();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        delete sink;
        return std::nullopt;
    }
    static constexpr int kTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
    if (picture.channels < 1 || picture.channels > 4) png_error(png, "form");
    png_set_write_fn(png, sink, png_write_to, png_flush_none);
    png_set_IHDR(png, info, picture.width, picture.height, static_cast<int>(picture.depth), kTypes[picture.channels],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    if (picture.depth == 16 && host_is_little_endian()) png_set_swap(png);
    const std::size_t row_bytes = std::size_t{picture.width} * picture.channels * (picture.depth / 8);
    sink->rows.resize(picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y)
        sink->rows[y] = const_cast<png_bytep>(picture.data.data() + y * row_bytes);
    png_write_image(png, sink->rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::string out = std::move(sink->out);
    delete sink;
    return out;
}

std::optional<Picture> decode_jpeg(std::span<const std::uint8_t> bytes) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    struct State {
        Picture pic;
        std::vector<std::uint8_t> row;
    };
    State* const st = new State();
    Picture* const result = &st->pic;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        delete st;
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    cinfo.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    const unsigned decoded_channels = cmyk ? 4 : grey ? 1 : 3;
    if (!within_limits(cinfo.image_width, cinfo.image_height, decoded_channels)) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
    for (auto* m = cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            result->exif.assign(m->data + 6, m->data + m->data_length);
            break;
        }
    }
    jpeg_start_decompress(&cinfo);
    const std::uint32_t w = cinfo.output_width, h = cinfo.output_height;
    const unsigned n = static_cast<unsigned>(cinfo.output_components);
    auto& row = st->row;
    row.resize(std::size_t{w} * n);
    result->width = w;
    result->height = h;
    result->channels = grey ? 1 : 3;
    result->data.resize(std::size_t{w} * h * result->channels);
    // Adobe writes CMYK inverted; other writers store it plain.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < h) {
        const std::uint32_t y = cinfo.output_scanline;
        JSAMPROW rp = row.data();
        jpeg_read_scanlines(&cinfo, &rp, 1);
        std::uint8_t* out = result->data.data() + std::size_t{y} * w * result->channels;
        if (!cmyk) {
            std::memcpy(out, row.data(), row.size());
            continue;
        }
        for (std::uint32_t x = 0; x < w; ++x) {
            unsigned c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
            if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
            out[x * 3] = static_cast<std::uint8_t>(c * k / 255);
            out[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
            out[x * 3 + 2] = static_cast<std::uint8_t>(yy * k / 255);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    Picture out = std::move(*result);
    delete st;
    return out;
}

namespace {

struct PixbufWatch {
    bool over = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    if (width <= 0 || height <= 0 || !within_limits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), 4)) {
        static_cast<PixbufWatch*>(data)->over = true;
        // Keeps the loader from allocating the announced size.
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

// gdk-pixbuf's loaders size their buffers from header fields before they
// announce the picture's size; those are checked here first.
bool header_fits(std::span<const std::uint8_t> b, Format format) {
    namespace header = common::picture_header;
    if (format != Format::gif && format != Format::bmp) return true;
    const auto declared = format == Format::gif ? header::gif(b) : header::bmp(b, b.size());
    return declared && within_limits(declared->width, declared->height, 4);
}

}  // namespace

std::optional<Picture> decode_pixbuf(std::span<const std::uint8_t> bytes, Format format) {
    if (!header_fits(bytes, format)) return std::nullopt;
    const char* type = format == Format::gif ? "gif" : format == Format::webp ? "webp" : "bmp";
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
    if (!loader) return std::nullopt;
    PixbufWatch watch;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &watch);
    bool ok = true;
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; ok && !watch.over && at < bytes.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, n, nullptr);
    }
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    std::optional<Picture> out;
    GdkPixbuf* pixbuf = ok && !watch.over ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
        const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
        const int n = gdk_pixbuf_get_n_channels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
        if (w > 0 && h > 0 && (n == 3 || n == 4) && within_limits(w, h, static_cast<std::uint64_t>(n))) {
            Picture p;
            p.width = static_cast<std::uint32_t>(w);
            p.height = static_cast<std::uint32_t>(h);
            p.channels = static_cast<unsigned>(n);
            p.depth = 8;
            const std::size_t row = std::size_t(w) * n;
            p.data.resize(row * h);
            for (int y = 0; y < h; ++y) std::memcpy(p.data.data() + row * y, pixels + std::size_t(stride) * y, row);
            out = std::move(p);
        }
    }
    g_object_unref(loader);
    return out;
}

}  // namespace quorvy::team_drive::thumbnail
