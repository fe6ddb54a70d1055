// Thumbnails of pictures made by ImageMagick, Pillow and exiftool: sizes,
// colour types and depths, EXIF orientations against ImageMagick's own
// auto-orient, the formats and their limits, the path check and the cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "fs_guard/run_as_nobody.hpp"
#include "team_drive/preview/picture.hpp"
#include "team_drive/preview/thumbnail.hpp"

namespace quorvy::team_drive::thumbnail {
namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

struct Header {
    std::uint32_t width, height;
    int depth, colour_type;
};

std::uint32_t be32(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}

Header header_of(std::string_view png) {
    EXPECT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    return {be32(png, 16), be32(png, 20), std::uint8_t(png[24]), std::uint8_t(png[25])};
}

// "red", "lime", "blue" or "white" for a pixel near one of them.
std::string colour_name(const std::string& rgb) {
    int r = 0, g = 0, b = 0;
    std::sscanf(rgb.c_str(), "%d,%d,%d", &r, &g, &b);
    auto hi = [](int v) { return v > 180; };
    if (hi(r) && hi(g) && hi(b)) return "white";
    if (hi(r)) return "red";
    if (hi(g)) return "lime";
    if (hi(b)) return "blue";
    return "other " + rgb;
}

class Thumbnails : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvy-thumbs-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::create_directories(dir_ / "root" / "sub");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A picture drawn by ImageMagick; out_format ("PNG:") overrides the name's.
    fs::path make(const std::string& name, const std::string& convert_args, const std::string& out_format = "") {
        const auto p = dir_ / name;
        sh("convert " + convert_args + " '" + out_format + p.string() + "'");
        return p;
    }
    // The RGB of one pixel of a picture, as ImageMagick reads it.
    std::string pixel(const fs::path& p, int x, int y) {
        const auto out = dir_ / "pixel.txt";
        sh("convert '" + p.string() + "' -depth 8 -format '%[fx:int(255*u.p{" + std::to_string(x) + "," +
           std::to_string(y) + "}.r)],%[fx:int(255*u.p{" + std::to_string(x) + "," + std::to_string(y) +
           "}.g)],%[fx:int(255*u.p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]' info: > '" +
           out.string() + "'");
        return read_file(out);
    }
    std::optional<std::string> scale_file(const fs::path& p, Format fallback = Format::png) {
        return scale(read_file(p), fallback);
    }
    fs::path dir_;
};

TEST_F(Thumbnails, FitsInto256KeepingTheAspectAndNeverEnlarges) {
    const struct {
        int w, h;
        std::uint32_t tw, th;
    } cases[] = {{1000, 500, 256, 128}, {1000, 3, 256, 1}, {3, 1000, 1, 256}, {300, 300, 256, 256},
                 {200, 100, 200, 100},  {257, 256, 256, 255}, {256, 256, 256, 256}};
    for (const auto& c : cases) {
        const auto p = make("s.png", "-size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " xc:orange");
        const auto png = scale_file(p);
        ASSERT_TRUE(png) << c.w << "x" << c.h;
        const auto h = header_of(*png);
        EXPECT_EQ(h.width, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(h.height, c.th) << c.w << "x" << c.h;
    }
}

TEST_F(Thumbnails, PngKeepsItsColourTypeAndDepth) {
    // PNG colour types: 0 grey, 2 RGB, 4 grey and alpha, 6 RGBA.
    const struct {
        const char* args;
        int depth, type;
    } cases[] = {
        {"-size 600x300 gradient:black-white -define png:color-type=0 -define png:bit-depth=16 '", 16, 0},
        {"-size 600x300 gradient:black-white -define png:color-type=0 -define png:bit-depth=8 '", 8, 0},
        {"-size 600x300 gradient:red-blue '-depth' 16 'PNG48:", 16, 2},
        {"-size 600x300 gradient:red-blue '-depth' 8 'PNG24:", 8, 2},
        {"-size 600x300 gradient:red-none '-depth' 16 'PNG64:", 16, 6},
        {"-size 600x300 gradient:red-none '-depth' 8 'PNG32:", 8, 6},
    };
    for (const auto& c : cases) {
        const auto p = dir_ / "t.png";
        sh(std::string("convert ") + c.args + p.string() + "'");
        const auto png = scale_file(p);
        ASSERT_TRUE(png) << c.args;
        const auto h = header_of(*png);
        EXPECT_EQ(h.depth, c.depth) << c.args;
        EXPECT_EQ(h.colour_type, c.type) << c.args;
        EXPECT_EQ(h.width, 256u);
    }
    // Grey with alpha, and a palette picture (widened to RGB), from Pillow.
    const auto la = dir_ / "la.png", pal = dir_ / "pal.png";
    sh("/usr/bin/python3 -c \"from PIL import Image; Image.new('LA', (400, 100), (90, 128)).save('" + la.string() +
       "'); Image.new('RGB', (400, 100), (10, 200, 30)).convert('P').save('" + pal.string() + "')\"");
    EXPECT_EQ(header_of(*scale_file(la)).colour_type, 4);
    const auto p = scale_file(pal);
    ASSERT_TRUE(p);
    EXPECT_EQ(header_of(*p).colour_type, 2);
    EXPECT_EQ(header_of(*p).depth, 8);
}

TEST_F(Thumbnails, ShrinkIsNearABoxFilter) {
    // A smooth picture: Pillow's box filter and the area average agree closely.
    const auto src = dir_ / "g.png", ref = dir_ / "ref.png", ours = dir_ / "ours.png";
    sh("/usr/bin/python3 -c \"from PIL import Image\n"
       "im = Image.new('RGB', (1000, 500))\n"
       "im.putdata([(x * 255 // 999, y * 255 // 499, (x + 2 * y) // 8) for y in range(500) for x in range(1000)])\n"
       "im.save('" + src.string() + "')\n"
       "im.resize((256, 128), Image.BOX).save('" + ref.string() + "')\"");
    const auto png = scale_file(src);
    ASSERT_TRUE(png);
    write_file(ours, *png);
    const auto diff = dir_ / "diff.txt";
    sh("/usr/bin/python3 -c \"from PIL import Image, ImageChops\n"
       "a = Image.open('" + ref.string() + "'); b = Image.open('" + ours.string() + "')\n"
       "assert a.size == b.size, (a.size, b.size)\n"
       "print(max(e[1] for e in ImageChops.difference(a, b).getextrema()))\" > '" + diff.string() + "'");
    EXPECT_LE(std::stoi(read_file(diff)), 4);
}

TEST_F(Thumbnails, ExifOrientationsOneToEightMatchAutoOrient) {
    // Four coloured quarters, so every turn and mirror is told apart.
    const auto base = make("base.jpg", "-size 60x30 xc:white -fill red -draw 'rectangle 0,0 29,14' -fill lime "
                                       "-draw 'rectangle 30,0 59,14' -fill blue -draw 'rectangle 0,15 29,29' -quality 100");
    for (int o = 1; o <= 8; ++o) {
        const auto p = dir_ / ("o" + std::to_string(o) + ".jpg");
        fs::copy_file(base, p, fs::copy_options::overwrite_existing);
        sh("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(o) + " '" + p.string() + "'");
        const auto expected = dir_ / "expected.png";
        sh("convert '" + p.string() + "' -auto-orient '" + expected.string() + "'");
        const auto png = scale_file(p, Format::jpeg);
        ASSERT_TRUE(png) << o;
        const auto ours = dir_ / "ours.png";
        write_file(ours, *png);
        const auto h = header_of(*png);
        EXPECT_EQ(h.width, o >= 5 ? 30u : 60u) << o;
        for (auto [x, y] : {std::pair{3, 3}, {h.width - 4, 3}, {3, h.height - 4}, {h.width - 4, h.height - 4}})
            EXPECT_EQ(colour_name(pixel(ours, int(x), int(y))), colour_name(pixel(expected, int(x), int(y))))
                << "orientation " << o << " at " << x << "," << y;
    }
}

TEST_F(Thumbnails, DecodesGifWebpBmpAndTrustsTheSignatureOverTheName) {
    for (const char* name : {"p.gif", "p.webp", "p.bmp", "p.jpg"}) {
        const auto p = make(name, "-size 512x128 xc:'rgb(200,40,40)'");
        const auto png = scale_file(p, Format::png);  // the fallback only counts without a signature
        ASSERT_TRUE(png) << name;
        const auto h = header_of(*png);
        EXPECT_EQ(h.width, 256u) << name;
        EXPECT_EQ(h.height, 64u) << name;
        const auto ours = dir_ / "ours.png";
        write_file(ours, *png);
        const auto rgb = pixel(ours, 100, 30);
        EXPECT_TRUE(rgb.starts_with("19") || rgb.starts_with("20")) << name << ": " << rgb;
    }
    // BMP written without a signature cannot happen; a headless TGA-like blob
    // falls back to the extension's format and fails to decode.
    EXPECT_FALSE(scale("not a picture at all", Format::jpeg));
    const auto tiff = make("p.tiff", "-size 10x10 xc:red");
    EXPECT_FALSE(scale_file(tiff, Format::png)) << "a recognised TIFF is not decoded";
}

TEST_F(Thumbnails, RefusesPicturesOverTheSideLimit) {
    EXPECT_FALSE(scale_file(make("wide.png", "-size 12001x10 xc:black")));
    EXPECT_FALSE(scale_file(make("tall.gif", "-size 10x12001 xc:black"), Format::gif));
    EXPECT_TRUE(scale_file(make("edge.png", "-size 12000x10 xc:black")));
    // Header fields the BMP and GIF loaders size buffers from are checked
    // first: a pixel offset past the end, a 12,001-pixel GIF screen.
    std::string bmp = read_file(make("b.bmp", "-size 10x10 xc:black"));
    ASSERT_TRUE(scale(bmp, Format::bmp));
    bmp.replace(10, 4, "\xf0\xff\xff\x7f");
    EXPECT_FALSE(scale(bmp, Format::bmp));
    // A palette declared past the end of the file (the loader would allocate
    // it first); a real palette still decodes.
    std::string palette = read_file(make("p.bmp", "-size 10x10 xc:black -type palette", "BMP3:"));
    ASSERT_TRUE(scale(palette, Format::bmp));
    palette.replace(46, 4, std::string("\x00\x00\x00\xfc", 4));
    EXPECT_FALSE(scale(palette, Format::bmp));
    std::string gif = read_file(make("g.gif", "-size 10x10 xc:black"));
    ASSERT_TRUE(scale(gif, Format::gif));
    gif.replace(6, 2, "\xe1\x2e");  // 12,001
    EXPECT_FALSE(scale(gif, Format::gif));
}

// RIFF chunks are padded to even lengths; a file may end right after an odd
// chunk without its pad, which must end the walk rather than run past the end.
TEST(WebpExif, WalksTheChunksToTheExifOneAndStopsAtTheEnd) {
    using namespace std::string_literals;
    auto chunk = [](std::string_view tag, const std::string& body, bool pad) {
        std::string out(tag);
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i) & 0xff);
        return out + body + (pad && n % 2 ? "\0"s : ""s);
    };
    const struct {
        std::string chunks;
        std::string exif;
    } cases[] = {
        {chunk("VP8 ", "abc", false), ""},
        {chunk("VP8 ", "abcde", false), ""},
        {chunk("VP8 ", "abc", true) + chunk("EXIF", "II*\0x"s, false), "II*\0x"s},
        {chunk("VP8 ", "abc", true) + chunk("EXIF", "Exif\0\0MM"s, true), "MM"},
        {chunk("VP8 ", "abc", true) + chunk("ICCP", "y", false), ""},
        {chunk("EXIF", "II*\0"s, false).substr(0, 9), ""},
    };
    for (const auto& c : cases) {
        const std::string file = "RIFF\0\0\0\0WEBP"s + c.chunks;
        const std::vector<std::uint8_t> bytes(file.begin(), file.end());
        const auto got = webp_exif(bytes);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.exif) << c.chunks.size();
    }
}

// The drive root opened as a folder descriptor, closed with the test.
struct RootFd {
    explicit RootFd(const fs::path& root) : fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~RootFd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

TEST_F(Thumbnails, OpenSyncedOpensOnlySafePathsToFilesBeneathTheRootWithoutLinks) {
    const auto root = dir_ / "root";
    write_file(root / "sub" / "pic.png", "x");
    write_file(dir_ / "outside.png", "outside");
    fs::create_symlink(dir_ / "outside.png", root / "link.png");
    fs::create_symlink(root / "sub" / "pic.png", root / "inner.png");
    fs::create_directory_symlink(dir_, root / "up");
    ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
    const RootFd fd(root);
    ASSERT_GE(fd.fd, 0);
    const auto file = open_synced(fd.fd, "sub/pic.png");
    ASSERT_TRUE(file);
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(file->fd(), &a), 0);
    ASSERT_EQ(::stat((root / "sub" / "pic.png").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // No link is followed, at the end or on the way, even one that stays inside.
    for (const char* bad : {"", "/etc/passwd", "../outside.png", "sub/../sub/pic.png", "./sub/pic.png", "sub//pic.png",
                            "sub/pic.png/", "sub\\pic.png", "c:sub/pic.png", "link.png", "inner.png", "up/outside.png",
                            "pipe.png", "sub", "missing.png"})
        EXPECT_FALSE(open_synced(fd.fd, bad)) << bad;
    EXPECT_FALSE(open_synced(fd.fd, std::string_view("sub/pic.png\0x", 13)));
}

// A file swapped for a link after it was opened: the reads stay with the
// opened file.
TEST_F(Thumbnails, TheOpenedFileIsReadNotTheName) {
    const auto root = dir_ / "root";
    write_file(root / "a.png", "synced");
    write_file(dir_ / "secret.png", "secret");
    const RootFd fd(root);
    const auto file = open_synced(fd.fd, "a.png");
    ASSERT_TRUE(file);
    fs::rename(root / "a.png", root / "a.away");
    fs::create_symlink(dir_ / "secret.png", root / "a.png");
    char buf[16] = {};
    EXPECT_EQ(::pread(file->fd(), buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "synced");
    EXPECT_FALSE(open_synced(fd.fd, "a.png"));
}

// A synced file without read permission resolves beneath the root (a preview
// of it registers and its bytes answer 404), and it has no thumbnail.
TEST_F(Thumbnails, AnUnreadableFileResolvesButNothingOfItIsRead) {
    const auto root = dir_ / "root";
    write_file(root / "locked.png", "synced");
    ::chmod(dir_.c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "locked.png").c_str(), 0);
    const std::string seen = quorvy::testing::run_as_nobody([&] {
        const RootFd fd(root);
        const auto file = open_synced(fd.fd, "locked.png");
        if (!file) return std::string("not found");
        struct stat st {};
        char buf[8];
        std::string out = ::fstat(file->fd(), &st) == 0 ? "size " + std::to_string(st.st_size) : "no size";
        out += ::pread(file->fd(), buf, sizeof buf, 0) < 0 ? ", unread" : ", read";
        out += thumbnail_for("t1", fd.fd, "locked.png", dir_ / "cache") ? ", thumbnail" : ", no thumbnail";
        return out;
    });
    EXPECT_EQ(seen, "size 6, unread, no thumbnail");
}

TEST_F(Thumbnails, CachesByVersionAndLimitsTheSourceSize) {
    const auto root = dir_ / "root", cache = dir_ / "cache";
    make("root/sub/photo.JPG", "-size 600x300 xc:navy", "PNG:");  // PNG data under a JPEG name
    const RootFd root_fd(root);
    ASSERT_GE(root_fd.fd, 0);
    const auto url = thumbnail_for("team-1", root_fd.fd, "sub/photo.JPG", cache);
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->starts_with("data:image/png;base64,"));
    const auto png = common::base64::decode(url->substr(22));
    ASSERT_TRUE(png);
    const std::string bytes(png->begin(), png->end());
    EXPECT_EQ(header_of(bytes).width, 256u);

    struct stat st {};
    ASSERT_EQ(::stat((root / "sub" / "photo.JPG").c_str(), &st), 0);
    const auto name = cache_name(cache_key("team-1", "sub/photo.JPG",
                                           std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                                           std::uint64_t(st.st_size)));
    ASSERT_EQ(read_file(cache / name), bytes);
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(cache / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The cached bytes are served as they are, without looking at the source.
    write_file(cache / name, "cached");
    EXPECT_EQ(thumbnail_for("team-1", root_fd.fd, "sub/photo.JPG", cache), data_url("cached"));
    // A new modification time is a new version with its own cache file.
    sh("touch -d '2001-02-03' '" + (root / "sub" / "photo.JPG").string() + "'");
    const auto again = thumbnail_for("team-1", root_fd.fd, "sub/photo.JPG", cache);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, data_url("cached"));
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 2);

    // Names and paths that never give a thumbnail.
    make("root/sub/real.tiff", "-size 20x20 xc:red", "PNG:");
    write_file(root / "sub" / "notes.txt", "text");
    for (const char* rel : {"sub/real.tiff", "sub/notes.txt", "sub/missing.png", "../x.png", "sub/"})
        EXPECT_FALSE(thumbnail_for("team-1", root_fd.fd, rel, cache)) << rel;

    // 30 MiB of source is accepted (trailing bytes after IEND are ignored); one more byte is not.
    const auto big = root / "big.png";
    make("root/big.png", "-size 300x300 xc:green");
    fs::resize_file(big, kMaxSourceBytes);
    EXPECT_TRUE(thumbnail_for("team-1", root_fd.fd, "big.png", cache));
    fs::resize_file(big, kMaxSourceBytes + 1);
    EXPECT_FALSE(thumbnail_for("team-1", root_fd.fd, "big.png", cache));
}

TEST_F(Thumbnails, PruneDeletesTheOldestDownTo48MiBOnlyAbove64) {
    const auto cache = dir_ / "cache";
    auto fill = [&](int files) {
        fs::remove_all(cache);
        fs::create_directories(cache);
        for (int i = 0; i < files; ++i) {
            const auto p = cache / ("f" + std::to_string(i));
            std::ofstream(p).close();
            fs::resize_file(p, 1 << 20);
            // Oldest first by name; modification times a second apart.
            timespec times[2] = {{1577836800 + i, 0}, {1577836800 + i, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        }
    };
    fill(60);
    prune(cache);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 60);

    fill(70);
    fs::create_directory(cache / "folder");  // not a file: neither counted nor deleted
    prune(cache);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 49);
    for (int i = 0; i < 22; ++i) EXPECT_FALSE(fs::exists(cache / ("f" + std::to_string(i)))) << i;
    for (int i = 22; i < 70; ++i) EXPECT_TRUE(fs::exists(cache / ("f" + std::to_string(i)))) << i;

    EXPECT_TRUE(clear_cache(cache));
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(clear_cache(cache));
}

}  // namespace
}  // namespace quorvy::team_drive::thumbnail
