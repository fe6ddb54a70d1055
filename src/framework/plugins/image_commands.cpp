// The image core module: RGBA images held as resources, decoded with gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "framework/plugins/plugins.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework::plugins {

namespace {

// Turns raw pixels, encoded bytes or a checked file into an Image, which holds four bytes a pixel
// with the width and height. keep hands it to the router and answers the id by which image|rgba
// and image|size find it later. Encoded input runs through decode and then from_pixbuf, which adds
// a missing alpha channel and drops row padding, so the code after it deals with one layout.
// image_value takes a picture as an id, as bytes or as a path, and png_from_rgba goes the other
// way, from pixels to PNG.
class Image final : public Resource {
public:
    Image(std::string rgba, std::uint32_t width, std::uint32_t height)
        : rgba(std::move(rgba)), width(width), height(height) {}
    std::string rgba;
    std::uint32_t width, height;
};

// Unsigned, so that an alpha of 255 is answered as 255 and not as -1.
json bytes_json(const std::string& bytes) {
    json out = json::array();
    for (unsigned char c : bytes) out.push_back(c);
    return out;
}

// Straight RGBA rows without padding.
std::expected<std::shared_ptr<Image>, std::string> from_pixbuf(GdkPixbuf* pixbuf) {
    // Either way this function ends up with a reference of its own, so the one unref below is
    // right for both cases. An added alpha channel is fully opaque.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    if (!rgba) return std::unexpected(std::string("the image cannot be converted to RGBA"));
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    std::string out;
    out.reserve(static_cast<std::size_t>(w) * h * 4);
    // Rows in a pixbuf may be padded, so each is copied by itself from its stride: with 3 pixels a
    // row, 12 bytes are taken even if the next row starts 16 bytes on.
    for (int y = 0; y < h; ++y) out.append(reinterpret_cast<const char*>(px + y * stride), static_cast<std::size_t>(w) * 4);
    g_object_unref(rgba);
    return std::make_shared<Image>(std::move(out), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

// The bytes' own format decides how they are decoded; no name or type is passed in. The result is
// a copy, independent of the loader.
std::expected<std::shared_ptr<Image>, std::string> decode(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // close has to follow a successful write, because it finishes the decoding and reports data
    // that ends too early.
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
    // This answer stands when the loader reports no error but has no picture to give.
    std::expected<std::shared_ptr<Image>, std::string> out = std::unexpected(std::string("unknown image format"));
    if (!ok) {
        out = std::unexpected(std::string("failed to decode the image: ") + (error ? error->message : "unknown format"));
        if (!error) gdk_pixbuf_loader_close(loader, nullptr);
    } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // The loader owns this pixbuf, so the pixels must be copied before the loader is released
        // below.
        out = from_pixbuf(pixbuf);
    }
    // The message was copied into the result above, so the error can be freed here.
    if (error) g_error_free(error);
    g_object_unref(loader);
    return out;
}

// An image file inside the file scopes, read as the file plug-in reads (no
// link followed, nothing but a regular file read) and decoded from memory.
std::expected<std::shared_ptr<Image>, std::string> from_file(const std::filesystem::path& checked) {
    auto bytes = fs_guard::read_file_without_links(checked);
    if (!bytes) return std::unexpected("failed to read the image " + checked.string() + ": " + bytes.error().text);
    return decode(*bytes);
}

// An id of another kind of resource, such as an open file, fails the cast and is called invalid.
// The returned pointer keeps the pixels alive while the command uses them.
common::Result<std::shared_ptr<Image>> image_arg(PluginCall& call) {
    auto rid = call.arg<std::uint64_t>("rid");
    if (!rid) return std::unexpected(rid.error());
    auto image = std::dynamic_pointer_cast<Image>(call.router().resource(*rid));
    if (!image) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
    return image;
}

// Takes the result of a decode as it is, failure included, so that callers can pass it straight
// on. Only a success adds a resource.
Answer keep(PluginCall& call, std::expected<std::shared_ptr<Image>, std::string> image) {
    if (!image) return std::unexpected(image.error());
    return json(call.router().add_resource(*image));
}
}  // namespace

common::Result<RgbaImage> image_value(PluginCall& call, const json& value, std::string_view key) {
    // Starts as an error because a default value would count as success with a null pointer. The
    // branches below either replace it or return.
    std::expected<std::shared_ptr<Image>, std::string> image = std::unexpected(std::string());
    // The JSON type alone decides the meaning: 7 is a resource id, [7] is the bytes of an encoded
    // image, and "7" is a path.
    if (value.is_number_integer()) {
        auto id = common::read_json<std::uint64_t>(value);
        if (!id) return std::unexpected(id.error());
        const auto rid = *id;
        auto held = std::dynamic_pointer_cast<Image>(call.router().resource(rid));
        if (!held) return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
        image = held;
    } else if (value.is_array()) {
        auto bytes = common::read_json<std::vector<std::uint8_t>>(value);
        if (!bytes) return std::unexpected(bytes.error());
        image = decode(std::string(bytes->begin(), bytes->end()));
    } else if (value.is_string()) {
        // A path is accepted only under an argument that the command has declared as a path, and
        // it still has to pass the file scopes.
        if (!call.declares_path(key)) return std::unexpected("the image " + std::string(key) + " is not a declared local path");
        auto checked = call.router().file_access(call.app()).check(value.get<std::string>(), call.grants());
        if (!checked) return std::unexpected(checked.error());
        image = from_file(*checked);
    } else {
        return std::unexpected("invalid type: " + common::describe_json(value) +
                               ", expected an image resource id, the bytes of an image or a path");
    }
    if (!image) return std::unexpected(image.error());
    return RgbaImage{(*image)->rgba, (*image)->width, (*image)->height};
}

std::expected<std::vector<std::uint8_t>, std::string> png_from_rgba(const RgbaImage& image) {
    // An image without width or height is refused here, although image|new accepts one of 0 x 0
    // with empty data.
    if (image.width == 0 || image.height == 0 ||
        static_cast<std::uint64_t>(image.width) * image.height * 4 != image.rgba.size())
        return std::unexpected(std::string("the RGBA data does not fit the width and height"));
    // GBytes takes a copy of the pixels, and the pixbuf holds its own reference to it, so the
    // local one can be dropped right away. The rows have no padding: 3 pixels make a stride of 12.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    // The null at the end closes the list of save options and must stay.
    const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        // The text is copied before the error that owns it is freed.
        std::string m = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected("the image cannot be written as PNG: " + m);
    }
    // GLib allocated the buffer, so it is copied into the vector and released with g_free, not
    // delete.
    std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return out;
}

void add_image_commands(CommandSet& set) {
    set.add("image|new", [](PluginCall& call) -> Answer {
        auto rgba = call.arg<std::vector<std::uint8_t>>("rgba");
        if (!rgba) return std::unexpected(rgba.error());
        auto width = call.arg<std::uint32_t>("width");
        if (!width) return std::unexpected(width.error());
        auto height = call.arg<std::uint32_t>("height");
        if (!height) return std::unexpected(height.error());
        // The pixels come raw from the caller, so their length is compared with the dimensions: 2
        // x 3 pixels need 24 bytes.
        if (static_cast<std::uint64_t>(*width) * *height * 4 != rgba->size())
            return std::unexpected(std::string("the RGBA data does not fit the width and height"));
        return keep(call, std::make_shared<Image>(std::string(rgba->begin(), rgba->end()), *width, *height));
    });
    set.add("image|from_bytes", [](PluginCall& call) -> Answer {
        auto bytes = call.arg<std::vector<std::uint8_t>>("bytes");
        if (!bytes) return std::unexpected(bytes.error());
        return keep(call, decode(std::string(bytes->begin(), bytes->end())));
    });
    set.add("image|from_path", [](PluginCall& call) -> Answer {
        auto path = checked_path(call, "path");
        if (!path) return std::unexpected(path.error());
        return keep(call, from_file(*path));
    }, {.local_paths = {"path"}, .path_texts = {"options.baseDir"}});
    set.add("image|rgba", [](PluginCall& call) -> Answer {
        auto image = image_arg(call);
        if (!image) return std::unexpected(image.error());
        // One number per byte, so a 100 x 100 image answers an array of 40000 numbers.
        return bytes_json((*image)->rgba);
    });
    // Answers the dimensions without sending the pixels.
    set.add("image|size", [](PluginCall& call) -> Answer {
        auto image = image_arg(call);
        if (!image) return std::unexpected(image.error());
        return json{{"width", (*image)->width}, {"height", (*image)->height}};
    });
}

}  // namespace quorvy::framework::plugins
