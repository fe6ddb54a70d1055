// Previews of pictures and videos that ffmpeg makes: sizes, thumbnails within
// their budget, white under transparency, header-only reads of large files.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "agent_attachments/agent_attachments.hpp"
#include "agent_attachments/fixture.hpp"
#include "common/base64.hpp"

namespace att = quorvy::agent_attachments;
namespace fs = std::filesystem;
using quorvy::testing::ffmpeg_make;
using quorvy::testing::Scratch;

namespace {
// Holds one reference on pixbuf and drops it in the destructor. decode_thumb hands it out in a
// unique_ptr, so it is not copied; a copy would drop the same reference twice.
struct Thumb {
    int w = 0, h = 0;
    std::size_t bytes = 0;
    GdkPixbuf* pixbuf = nullptr;
    ~Thumb() {
        if (pixbuf) g_object_unref(pixbuf);
    }
};

// Decodes a thumbnail text back into its JPEG.
std::unique_ptr<Thumb> decode_thumb(const std::string& text) {
    // The prefix is part of what is tested: a text without it gives null, which the callers'
    // ASSERT_TRUE(t) turns into a failure. The loader is also fixed to JPEG, so a picture of
    // another format under this prefix does not pass.
    const std::string prefix = "data:image/jpeg;base64,";
    if (!text.starts_with(prefix)) return nullptr;
    auto bytes = quorvy::common::base64::decode(text.substr(prefix.size()));
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
    gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), nullptr);
    // Closing tells the loader that no more bytes will come, so the pixbuf is complete before it
    // is fetched.
    gdk_pixbuf_loader_close(loader, nullptr);
    auto t = std::make_unique<Thumb>();
    t->pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns. The extra reference has to be taken before the loader
    // is released, or the pixels would go with it.
    if (t->pixbuf) g_object_ref(t->pixbuf);
    g_object_unref(loader);
    if (!t->pixbuf) return nullptr;
    t->w = gdk_pixbuf_get_width(t->pixbuf);
    t->h = gdk_pixbuf_get_height(t->pixbuf);
    t->bytes = bytes->size();
    return t;
}

// Big-endian, as PNG stores its integers. Each cast keeps the low eight bits of the shifted value:
// 40000 is 0x9C40 and gives 00 00 9C 40.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC covers
// the type and the data, which is why the two are joined first. An empty chunk such as IEND still
// takes 12 bytes.
std::string chunk(const std::string& type, const std::string& data) {
    std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// Passes the real file size, so p must exist already. no_poster defaults to true for the picture
// tests; the video test passes false to get a poster.
att::Preview of(const fs::path& p, std::string_view kind = "image", bool no_poster = true) {
    return att::preview(p, kind, fs::file_size(p), no_poster);
}
}  // namespace

TEST(Preview, DecodedFormatsGiveSizeAndThumbnail) {
    Scratch s;
    // A PNG named .jpg is still decoded: the reader goes by content.
    for (std::string name : {"a.png", "a.jpg", "a.gif", "a.bmp", "a.webp", "png-inside.jpg"}) {
        const fs::path p = s.path() / name;
        // ffmpeg picks the output format from the extension, so the PNG inside a .jpg name is made
        // as tmp.png and then renamed.
        const std::string made = name == "png-inside.jpg" ? (s.path() / "tmp.png").string() : p.string();
        ffmpeg_make("-f lavfi -i testsrc=size=100x50 -frames:v 1", made);
        if (made != p.string()) fs::rename(made, p);
        auto pv = of(p);
        ASSERT_TRUE(pv.size) << name;
        EXPECT_EQ(*pv.size, (std::pair<std::uint32_t, std::uint32_t>{100, 50})) << name;
        ASSERT_TRUE(pv.thumb) << name;
        auto t = decode_thumb(*pv.thumb);
        ASSERT_TRUE(t) << name;
        // Small pictures are scaled up: 100x50 grows by 3.6 until its longer side is 360, giving
        // 360x180. The reported size above stays that of the original.
        EXPECT_EQ(t->w, 360) << name;
        EXPECT_EQ(t->h, 180) << name;
        EXPECT_LE(t->bytes, 22528u);
    }
}

TEST(Preview, TransparencyTurnsWhite) {
    Scratch s;
    const auto p = s.path() / "clear.png";
    // The hidden colour is black on purpose: if the alpha were simply dropped, the pixels below
    // would be near 0 instead of near 255.
    ffmpeg_make("-f lavfi -i color=c=black@0.0:size=40x40,format=rgba -frames:v 1", p);
    auto pv = of(p);
    ASSERT_TRUE(pv.thumb);
    auto t = decode_thumb(*pv.thumb);
    ASSERT_TRUE(t);
    const guchar* px = gdk_pixbuf_get_pixels(t->pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(t->pixbuf);
    // Corners, edges and middle of the 360x360 thumbnail; 359 is the last row and column. Rows may
    // be padded, so they are stepped by stride, and x * 3 holds because a decoded JPEG has three
    // channels. The bound is 250, not 255, to leave room for JPEG loss.
    for (int y : {0, 180, 359})
        for (int x : {0, 180, 359})
            for (int c = 0; c < 3; ++c) EXPECT_GE(px[y * stride + x * 3 + c], 250) << x << "," << y;
}

TEST(Preview, NoisyPictureStillFitsTheBudget) {
    Scratch s;
    const auto p = s.path() / "noise.png";
    ffmpeg_make("-f lavfi -i \"nullsrc=size=720x720,geq=random(1)*255:random(2)*255:random(3)*255\" -frames:v 1", p);
    auto pv = of(p);
    ASSERT_TRUE(pv.size);
    // The thumbnail may be missing if noise fits at no side tried, but the size must still be
    // known. When there is one, it must be smaller than 360 wide, which shows that the side was
    // reduced to meet the budget.
    if (pv.thumb) {
        auto t = decode_thumb(*pv.thumb);
        ASSERT_TRUE(t);
        EXPECT_LE(t->bytes, 22528u);
        EXPECT_LT(t->w, 360);  // noise does not fit at the first box side
    }
}

TEST(Preview, LargeFilesAndHugeHeadersAreNotDecoded) {
    Scratch s;
    const auto small = s.path() / "small.png";
    ffmpeg_make("-f lavfi -i testsrc=size=100x50 -frames:v 1", small);
    // The last 12 bytes of a PNG are its empty IEND chunk (4 length, 4 type, 4 CRC). The padding
    // goes in front of them, so big.png stays a well-formed PNG of the same 100x50 picture.
    const std::string png = s.read(small);
    // 70 MiB: an ancillary chunk of padding before the end.
    const std::string big = png.substr(0, png.size() - 12) + chunk("zzPd", std::string(70u << 20, '\0')) +
                            png.substr(png.size() - 12);
    const auto big_path = s.write("big.png", big);
    auto pv = of(big_path);
    ASSERT_TRUE(pv.size);
    EXPECT_EQ(*pv.size, (std::pair<std::uint32_t, std::uint32_t>{100, 50}));
    EXPECT_FALSE(pv.thumb);

    // A header that declares 40000 x 40000 in a tiny file.
    std::string ihdr = be32(40000) + be32(40000) + std::string("\x08\x02\x00\x00\x00", 5);
    // The first 8 bytes are the PNG signature, taken from the real file. The binary strings are
    // given explicit lengths because they contain NUL bytes, at which a plain literal would be
    // cut.
    const std::string huge = png.substr(0, 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                             chunk("IEND", "");
    auto hv = of(s.write("huge.png", huge));
    ASSERT_TRUE(hv.size);
    EXPECT_EQ(*hv.size, (std::pair<std::uint32_t, std::uint32_t>{40000, 40000}));
    EXPECT_FALSE(hv.thumb);

    // An 8 x 393,216 one-bit BMP whose header declares 4,227,858,432 palette
    // colours: the loader would allocate them before reading any.
    std::string bmp = "BM" + std::string("\xc6\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x08\0\0\0\0\0\x06\0\x01\0\x01\0", 28) +
                      std::string(16, '\0') + std::string("\0\0\0\xfc", 4) + std::string(148, '\0');
    // Unlike the two cases above, not even a size is given here: the picture is refused as a
    // whole. The file itself is 198 bytes long.
    const auto palette = of(s.write("palette.bmp", bmp));
    EXPECT_FALSE(palette.size);
    EXPECT_FALSE(palette.thumb);
}

TEST(Preview, OtherContentGivesNothing) {
    Scratch s;
    // The AVIF literal is split after \x1c because the f of ftyp is a hex digit and would be read
    // as part of the escape. cut.png has a correct PNG signature and nothing after it, so a
    // matching start is not enough for a size.
    for (auto [name, bytes] : std::initializer_list<std::pair<const char*, std::string>>{
             {"a.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>"},
             {"a.avif", std::string("\0\0\0\x1c" "ftypavif", 12) + std::string(64, '\0')},
             {"fake.png", "this is text"},
             {"cut.png", "\x89PNG\r\n\x1a\n"}}) {
        auto pv = of(s.write(name, bytes));
        EXPECT_FALSE(pv.size) << name;
        EXPECT_FALSE(pv.thumb) << name;
    }
}

TEST(Preview, VideoPosterScaledToAtMost960) {
    Scratch s;
    const auto hd = s.path() / "hd.mp4";
    ffmpeg_make("-f lavfi -i testsrc=size=1920x1080:rate=10 -t 1 -pix_fmt yuv420p", hd);
    const auto vga = s.path() / "vga.webm";
    ffmpeg_make("-f lavfi -i testsrc=size=640x480:rate=10 -t 1", vga);
    auto a = of(hd, "video", false);
    ASSERT_TRUE(a.size);
    // For a video, size is that of the poster, not of the video: 1920x1080 is halved to 960x540.
    // The 640x480 video below is under the limit and is not enlarged, unlike a thumbnail.
    EXPECT_EQ(*a.size, (std::pair<std::uint32_t, std::uint32_t>{960, 540}));
    EXPECT_TRUE(a.thumb);
    auto b = of(vga, "video", false);
    ASSERT_TRUE(b.size);
    EXPECT_EQ(*b.size, (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
    // The same file that just gave a poster gives nothing once posters are turned off, so the size
    // depends on the poster too.
    auto none = of(hd, "video", true);
    EXPECT_FALSE(none.size);
    EXPECT_FALSE(none.thumb);
    EXPECT_FALSE(of(s.write("not-a-video.mp4", "nope"), "video", false).size);
}
