// Picture sizes, JPEG thumbnails and video poster frames.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <mutex>
#include <span>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent_attachments/agent_attachments.hpp"
#include "common/base64.hpp"
#include "common/child_env.hpp"
#include "common/picture_header.hpp"
#include "common/uuid.hpp"
#include "fs_guard/fs_guard.hpp"


namespace quorvy::agent_attachments {

namespace picture_header = common::picture_header;

namespace {
// Checked against both the recorded size and the bytes actually read, and also the cap when a
// poster frame is read back.
constexpr std::uint64_t kDecodeLimit = 62914560;  // 60 MiB on disk
// What is read of a file too big to decode, for the size its header declares.
constexpr std::size_t kHeadForSize = 1 << 20;
// Headers that declare more pixels than this are not decoded.
constexpr std::uint64_t kMaxPixels = 100'000'000;
// Counts JPEG bytes before base64. A thumbnail that uses all 22528 bytes becomes 30040 characters
// in the data URL.
constexpr std::size_t kThumbBudget = 22528;

// Each Pixbuf holds one reference to its picture and gives it back here. unique_ptr does not call
// this for null.
struct Unref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

// gdk-pixbuf can have more loaders installed than these five; content of any other format gets no
// preview. The name is a copy that belongs to the caller, so it is freed once it is in n.
bool decodable(GdkPixbufFormat* format) {
    if (!format) return false;
    gchar* name = gdk_pixbuf_format_get_name(format);
    const std::string n = name ? name : "";
    g_free(name);
    return n == "png" || n == "jpeg" || n == "gif" || n == "bmp" || n == "webp";
}

// The stored file's bytes, read only when it is a regular file: all of them
// when it is small enough to decode, else its head, enough for the size its
// header declares. Nothing when it cannot be read.
std::optional<std::string> stored_bytes(const fs::path& file, std::uint64_t size) {
    auto fd = fs_guard::open_regular(AT_FDCWD, file, O_RDONLY);
    if (!fd) return std::nullopt;
    // One byte more than the limit is asked for on purpose. If the file has grown since its size
    // was recorded, that extra byte lets image_preview see that the content is over the limit.
    const std::size_t want = size > kDecodeLimit ? kHeadForSize : kDecodeLimit + 1;
    std::string bytes;
    char block[65536];
    while (bytes.size() < want) {
        // The minimum keeps the last read from going past want when less than a full block is
        // left.
        const ssize_t n = ::read(*fd, block, std::min(sizeof block, want - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    return bytes;
}

// What a BMP or GIF header declares, read from its first bytes before any
// loader sizes a buffer from them; nothing for other content.
std::optional<picture_header::Declared> risky_header(std::string_view content, std::uint64_t size, bool& refused) {
    // There are three outcomes: a declared size, refused = true for a BMP or GIF whose header is
    // not accepted, and nothing for other content. In the last case refused is not touched, so the
    // caller has to start it as false.
    const auto* head = reinterpret_cast<const std::uint8_t*>(content.data());
    const std::span<const std::uint8_t> bytes(head, std::min(content.size(), picture_header::kHeadBytes));
    const std::size_t got = bytes.size();
    // The length tests come first so that the signature is not read past the end of a very short
    // file.
    if (got >= 2 && head[0] == 'B' && head[1] == 'M') {
        auto declared = picture_header::bmp(bytes, size);
        refused = !declared;
        return declared;
    }
    if (got >= 4 && std::memcmp(head, "GIF8", 4) == 0) {
        auto declared = picture_header::gif(bytes);
        refused = !declared;
        return declared;
    }
    return std::nullopt;
}

// The format belongs to gdk-pixbuf and is not freed here, so it can still be used after the loader
// is gone.
struct Declared {
    GdkPixbufFormat* format = nullptr;
    int width = 0, height = 0;
};

// The size the header declares and the format of the content, when it is one
// of the decoded formats: the bytes go to a loader told to decode nothing
// once the size is known.
std::optional<Declared> header_size(std::string_view content) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    Declared declared;
    // The callback has no captures because the signal needs a plain function; its result goes
    // through the data pointer. declared must outlive the loader, which it does, as the loader is
    // released before the return.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                         auto* d = static_cast<Declared*>(data);
                         d->format = gdk_pixbuf_loader_get_format(l);
                         d->width = w;
                         d->height = h;
                         gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     &declared);
    // Small steps let the loop stop soon after the size is known. A header that fits in the first
    // 4096 bytes takes one write, however long the content is.
    constexpr std::size_t kChunk = 4096;
    for (std::size_t at = 0; at < content.size() && !declared.format; at += kChunk) {
        const std::size_t n = std::min(kChunk, content.size() - at);
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(content.data() + at), n, nullptr)) break;
    }
    (void)gdk_pixbuf_loader_close(loader, nullptr);
    // The close comes before this on purpose: gdk-pixbuf warns when a loader is released without
    // having been closed.
    g_object_unref(loader);
    // A header that was not understood leaves format null and both sizes 0, so it ends here too.
    if (!decodable(declared.format) || declared.width <= 0 || declared.height <= 0) return std::nullopt;
    return declared;
}

// The whole content decoded by the loader of the format its header declared.
Pixbuf decoded(std::string_view content, GdkPixbufFormat* format) {
    // Naming the loader type keeps the full decode to the format that header_size accepted,
    // without a second guess from the content.
    gchar* name = gdk_pixbuf_format_get_name(format);
    GdkPixbufLoader* loader = name ? gdk_pixbuf_loader_new_with_type(name, nullptr) : nullptr;
    g_free(name);
    if (!loader) return nullptr;
    // Feeding all bytes is not enough: the close reports content that ends too early, so both have
    // to succeed.
    const bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(content.data()), content.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    if (!ok) (void)gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader only lends its picture. The extra reference keeps it alive after the loader is
    // released on the next line.
    Pixbuf out(p ? GDK_PIXBUF(g_object_ref(p)) : nullptr);
    g_object_unref(loader);
    return out;
}

// Copies no pixels: the Picture points into p and is valid only as long as p is.
Picture picture_of(GdkPixbuf* p) {
    return Picture{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), gdk_pixbuf_get_rowstride(p),
                   gdk_pixbuf_get_has_alpha(p) != 0, gdk_pixbuf_get_pixels(p)};
}

// The size is that of the picture passed in, not of the thumbnail. It is set even when jpeg_thumb
// finds no version that fits.
Preview of_pixbuf(GdkPixbuf* p) {
    Preview out;
    out.size = std::pair{static_cast<std::uint32_t>(gdk_pixbuf_get_width(p)),
                         static_cast<std::uint32_t>(gdk_pixbuf_get_height(p))};
    out.thumb = jpeg_thumb(picture_of(p));
    return out;
}

// There are three levels of answer: nothing, the size alone, or the size with a thumbnail. Each
// step reads more of the content than the one before, and decoding comes last.
Preview image_preview(const fs::path& file, std::uint64_t size) {
    const auto content = stored_bytes(file, size);
    if (!content) return {};
    bool refused = false;
    const auto risky = risky_header(*content, size, refused);
    // A header that was turned down must not reach a loader, which would plan its memory by it.
    if (refused) return {};
    if (risky && (risky->width == 0 || risky->height == 0)) return {};
    // 20000 by 6000 is 120,000,000 pixels and gets its size only; 8000 by 6000 is 48,000,000 and
    // goes on.
    if (risky && risky->width * risky->height > kMaxPixels) {
        Preview header_only;
        header_only.size = std::pair{static_cast<std::uint32_t>(risky->width), static_cast<std::uint32_t>(risky->height)};
        return header_only;
    }
    auto declared = header_size(*content);
    if (!declared) return {};
    const auto w = declared->width, h = declared->height;
    Preview header_only;
    header_only.size = std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    // Any one of three things stops the decode: the recorded size, the bytes read, or the pixel
    // count. The factors are widened before they are multiplied, since 60000 by 60000 does not fit
    // in an int.
    if (size > kDecodeLimit || content->size() > kDecodeLimit ||
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxPixels)
        return header_only;
    Pixbuf pixbuf = decoded(*content, declared->format);
    // Content that cannot be decoded gets no preview at all, not even the size its header
    // declared.
    if (!pixbuf) return {};
    return of_pixbuf(pixbuf.get());
}

// Lays the scaled picture on white and encodes it; none over the budget.
std::optional<std::string> encode_on_white(GdkPixbuf* scaled) {
    // The result has three meanings that jpeg_thumb tells apart: bytes that fit the budget, an
    // empty string when the encoder failed, and nothing when a smaller picture is worth a try.
    const int w = gdk_pixbuf_get_width(scaled), h = gdk_pixbuf_get_height(scaled);
    const int stride = gdk_pixbuf_get_rowstride(scaled), channels = gdk_pixbuf_get_n_channels(scaled);
    const bool alpha = gdk_pixbuf_get_has_alpha(scaled) != 0;
    const guchar* src = gdk_pixbuf_get_pixels(scaled);
    // JPEG has no transparency, so the picture is first copied into one without an alpha channel.
    Pixbuf rgb(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h));
    if (!rgb) return std::nullopt;
    const int out_stride = gdk_pixbuf_get_rowstride(rgb.get());
    guchar* dst = gdk_pixbuf_get_pixels(rgb.get());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are found by their stride because they may be padded at the end. The two
            // pictures differ in both stride and bytes per pixel.
            const guchar* s = src + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
            guchar* d = dst + static_cast<std::size_t>(y) * out_stride + static_cast<std::size_t>(x) * 3;
            const unsigned a = alpha ? s[3] : 255;
            // Mixes each channel with white by its alpha. Black at alpha 128 gives 255 * 127 / 255
            // = 127, alpha 0 gives 255, and an opaque pixel keeps its value.
            for (int c = 0; c < 3; ++c) d[c] = static_cast<guchar>((s[c] * a + 255 * (255 - a)) / 255);
        }
    // The best quality comes first, and the first result within the budget is taken.
    for (const char* quality : {"72", "55", "40"}) {
        gchar* buffer = nullptr;
        gsize length = 0;
        GError* error = nullptr;
        const bool ok =
            gdk_pixbuf_save_to_buffer(rgb.get(), &buffer, &length, "jpeg", &error, "quality", quality, nullptr);
        if (error) g_error_free(error);
        if (!ok) {
            g_free(buffer);
            return std::string();  // an encoding error ends the search with no thumbnail
        }
        std::optional<std::string> bytes;
        if (length <= kThumbBudget) bytes = std::string(buffer, length);
        // The encoder allocates a new buffer on each turn, so it is freed here after any bytes
        // worth keeping were copied.
        g_free(buffer);
        if (bytes) return bytes;
    }
    return std::nullopt;
}

// ---- poster frames ----

fs::path temp_folder() {
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : t;
}

std::string uuid_hex() {
    std::string out;
    if (auto id = common::uuid_v4())
        for (char c : *id)
            if (c != '-') out.push_back(c);
    return out;
}

// Has ffmpeg write one frame to a temporary PNG and makes the preview from that. Nothing is
// returned when there is no ffmpeg, when it fails or takes too long, or when its picture cannot be
// decoded. The call blocks until the child has ended or been killed.
std::optional<Preview> poster(const fs::path& video) {
    const auto& program = ffmpeg::found();
    if (!program) return std::nullopt;
    const fs::path out = temp_folder() / ("quorvy-poster-" + uuid_hex() + ".png");
    // The whitelists hold ffmpeg to local files and the named containers. Placed before -i, -ss
    // seeks in the input, to 0.3 seconds. The scale keeps small videos at their width: 1920x1080
    // becomes 960x540, while 640x360 stays. The -2 keeps the shape with an even height.
    std::vector<std::string> args{program->string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                  "-protocol_whitelist", "file", "-format_whitelist",
                                  "mov,mp4,m4a,matroska,webm,avi", "-ss", "0.3", "-i", video.string(),
                                  "-frames:v", "1", "-vf", "scale='min(960,iw)':-2", out.string()};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // list has to end with a null pointer. No shell is involved, so blanks or quotes in a path
    // need no escaping.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input, output and errors of the child all go to /dev/null, so it can neither wait for input
    // nor write into the app's own streams.
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns its error number and does not use errno. The program is a full path, so
    // PATH is not searched again.
    const int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), common::user_environ());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;

    // The steady clock is used so that a change of the system time cannot shorten or stretch the
    // limit.
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    bool exited = false;
    for (;;) {
        // Asks without waiting, so that the loop can enforce the time limit; between two questions
        // it sleeps 50 ms.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited = true;
            break;
        }
        if (r < 0 && errno == EINTR) continue;
        // After the kill the child is waited for once more, or it would remain as a zombie. exited
        // stays false, so whatever it had written is not used.
        if (r < 0 || std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(ffmpeg::kLimitMs)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::optional<Preview> frame;
    if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        GError* error = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
        if (error) g_error_free(error), error = nullptr;
        if (loader) {
            // O_NOFOLLOW turns down a symbolic link in place of the picture. A failed read gives
            // an empty string, which leaves fed false below.
            std::string bytes = fs_guard::read_regular_file(out, kDecodeLimit, O_NOFOLLOW).value_or(std::string());
            const bool fed = !bytes.empty() &&
                             gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                                     bytes.size(), &error);
            // A GError pointer must be null before it is passed on again, so it is cleared between
            // the write and the close.
            if (error) g_error_free(error), error = nullptr;
            // Runs even when nothing was fed, because the loader has to be closed before its
            // release. Its result matters as well: a PNG that was cut short fails here.
            const bool closed = gdk_pixbuf_loader_close(loader, &error);
            if (error) g_error_free(error);
            if (fed && closed)
                if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) frame = of_pixbuf(p);
            // The frame's pixbuf belongs to the loader, so the preview had to be built before this
            // line.
            g_object_unref(loader);
        }
    }
    ::unlink(out.c_str());
    return frame;
}
}  // namespace

// The search runs once, on the first call, and its result is kept for the life of the process. An
// ffmpeg installed later, or a changed PATH, is seen only after a restart.
const std::optional<fs::path>& ffmpeg::found() {
    static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
        const char* value = std::getenv("PATH");
        if (!value) return std::nullopt;
        std::string_view rest(value);
        // Takes PATH piece by piece, and the first match wins. With /usr/local/bin::/usr/bin it
        // tries the first folder, skips the empty piece and then tries the last, for which find
        // returns npos.
        for (;;) {
            const auto colon = rest.find(':');
            const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "ffmpeg";
            struct stat st {};
            if (!rest.substr(0, colon).empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                return candidate;
            if (colon == std::string_view::npos) return std::nullopt;
            rest.remove_prefix(colon + 1);
        }
    }();
    return path;
}

// Tries smaller and smaller pictures until one fits the budget, and returns it as a data URL that
// a page can use directly.
std::optional<std::string> jpeg_thumb(const Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0 || !picture.pixels) return std::nullopt;
    // The pixels are borrowed, not copied, and no release function is given. The caller's buffer
    // therefore has to stay valid during this call and is not freed by it.
    Pixbuf source(gdk_pixbuf_new_from_data(picture.pixels, GDK_COLORSPACE_RGB, picture.alpha, 8, picture.width,
                                           picture.height, picture.stride, nullptr, nullptr));
    if (!source) return std::nullopt;
    for (int box = 360;;) {
        // The smaller factor makes both sides fit the box: 1920x1080 in a box of 360 gives 0.1875
        // and so 360x203.
        const double scale = std::min(static_cast<double>(box) / picture.width,
                                      static_cast<double>(box) / picture.height);
        const int w = std::max(1, static_cast<int>(std::lround(picture.width * scale)));
        // A very flat picture would round to no height: 10000x10 gives 0.36, which becomes 0 and
        // is raised to 1.
        const int h = std::max(1, static_cast<int>(std::lround(picture.height * scale)));
        Pixbuf scaled(gdk_pixbuf_scale_simple(source.get(), w, h, GDK_INTERP_BILINEAR));
        if (!scaled) return std::nullopt;
        auto jpeg = encode_on_white(scaled.get());
        // The encoder itself failed, so a smaller size is not tried.
        if (jpeg && jpeg->empty()) return std::nullopt;
        if (jpeg) return "data:image/jpeg;base64," + common::base64::encode(*jpeg);
        if (box <= 160) return std::nullopt;
        // The box goes 360, 270, 202, 151, and the test above stops after 151. With three
        // qualities per box that makes at most 12 encodings.
        box = box * 3 / 4;
    }
}

// The entry point for all kinds. Those other than image and video get an empty preview, and so
// does a video when no_poster is set or no frame could be made. The size is used for images only.
Preview preview(const fs::path& file, std::string_view kind, std::uint64_t size, bool no_poster) {
    if (kind == "image") return image_preview(file, size);
    if (kind == "video" && !no_poster)
        if (auto frame = poster(file)) return *frame;
    return {};
}

}  // namespace quorvy::agent_attachments
