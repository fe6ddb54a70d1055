// Joining screenshot tiles, checked with ImageMagick, and staging a picture for
// the chat through the attach seam.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"
#include "mcp_browser/browser_shot/browser_shot.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = quorvy::framework;
using namespace quorvy::mcp::browser_shot;
using quorvy::mcp::native::NativeError;

// Both tools are called by absolute path through the shell, so PATH plays no part. If one is not
// installed, the command exits non-zero and run() records a test failure.
const std::string kConvert = "/usr/bin/convert";
const std::string kIdentify = "/usr/bin/identify";

// Collects standard output only. A non-zero exit is recorded as a failure that names the command,
// but the collected text is still returned, so the calling test goes on to its own comparison.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

// A path that cannot be opened gives empty bytes, not an error, so a caller sees the problem only
// when it compares the content.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
    // The stream is a temporary destroyed at the end of this statement. That flushes and closes
    // the file before a command or attach_jpeg looks at the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class Scratch {
public:
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer that
        // outlives the call, not a temporary string.
        std::string pattern = (fs::temp_directory_path() / "shot-test-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

    // A JPEG of one colour made by ImageMagick.
    Bytes tile(int width, int height, const std::string& colour) const {
        // The counter gives each picture its own name, so several tiles made for one stitch call,
        // or an output saved after them, do not overwrite one another.
        const fs::path file = dir_ / ("tile-" + std::to_string(counter_++) + ".jpg");
        run(kConvert + " -size " + std::to_string(width) + "x" + std::to_string(height) + " xc:'" + colour +
            "' -quality 90 " + file.string());
        return read_file(file);
    }
    fs::path save(const Bytes& bytes) const {
        const fs::path file = dir_ / ("out-" + std::to_string(counter_++) + ".jpg");
        write_file(file, bytes);
        return file;
    }

private:
    fs::path dir_;
    mutable int counter_ = 0;
};

// Width, height, estimated JPEG quality, interlacing and format in one string. "None" for
// interlacing means a baseline picture, not a progressive one.
std::string identify(const fs::path& file) { return run(kIdentify + " -format '%w %h %Q %[interlace] %m' " + file.string()); }

// The colour at a pixel as "r,g,b", each rounded to the nearest 32 so JPEG noise does not matter.
std::string colour_at(const fs::path& file, int x, int y) {
    // A full channel reads 256, not 255: 255 / 32 is 7.97, which rounds to 8, and 8 * 32 is 256.
    // +repage drops the crop offset, so the 1x1 result stands alone.
    return run(kConvert + " " + file.string() + " -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
               " +repage -format '%[fx:32*round(255*r/32)],%[fx:32*round(255*g/32)],%[fx:32*round(255*b/32)]' info:");
}

// A single input comes back byte for byte without being decoded, which is why junk passes when
// alone. With two inputs each has to decode, and junk in either position fails the join.
TEST(Stitch, NothingOneTileOrAnUndecodableTile) {
    Scratch scratch;
    EXPECT_FALSE(stitch({}));
    const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_EQ(stitch({junk}), junk);
    const Bytes tile = scratch.tile(300, 200, "#3366cc");
    EXPECT_EQ(stitch({tile}), tile);
    EXPECT_FALSE(stitch({tile, junk}));
    EXPECT_FALSE(stitch({junk, tile}));
}

TEST(Stitch, TilesStackTopToBottomAndNarrowOnesLeaveWhite) {
    Scratch scratch;
    // The canvas takes the width of the widest tile. The 800 px tile fills rows 100 to 199 only up
    // to x = 799, leaving 800 to 1199 white.
    auto wide = stitch({scratch.tile(1200, 100, "#0000ff"), scratch.tile(800, 100, "#ff0000")});
    ASSERT_TRUE(wide);
    const fs::path joined = scratch.save(*wide);
    // The tiles were made at quality 90, so 82 shows that the joined picture was encoded again at
    // the quality stitch uses.
    EXPECT_EQ(identify(joined), "1200 200 82 None JPEG");
    EXPECT_EQ(colour_at(joined, 1000, 50), "0,0,256");
    EXPECT_EQ(colour_at(joined, 400, 150), "256,0,0");
    EXPECT_EQ(colour_at(joined, 1000, 150), "256,256,256");
    EXPECT_EQ(colour_at(joined, 1199, 199), "256,256,256");

    // The heights add up to 2000 + 2000 + 700 = 4700. The first two samples sit ten rows either
    // side of the seam at 2000, clear of JPEG blending; the others check the start and the last
    // row of the third tile.
    auto tall = stitch({scratch.tile(16, 2000, "#ff0000"), scratch.tile(16, 2000, "#00ff00"),
                        scratch.tile(16, 700, "#0000ff")});
    ASSERT_TRUE(tall);
    const fs::path rows = scratch.save(*tall);
    EXPECT_EQ(identify(rows), "16 4700 82 None JPEG");
    EXPECT_EQ(colour_at(rows, 8, 1990), "256,0,0");
    EXPECT_EQ(colour_at(rows, 8, 2010), "0,256,0");
    EXPECT_EQ(colour_at(rows, 8, 4010), "0,0,256");
    EXPECT_EQ(colour_at(rows, 8, 4699), "0,0,256");
}

// Both joins are 8 rows tall and differ by one pixel of width: 4096 is accepted and 4097 refused.
TEST(Stitch, WidthLimit) {
    Scratch scratch;
    const Bytes narrow = scratch.tile(8, 4, "#777777");
    auto widest = stitch({scratch.tile(4096, 4, "#777777"), narrow});
    ASSERT_TRUE(widest);
    EXPECT_EQ(identify(scratch.save(*widest)), "4096 8 82 None JPEG");
    EXPECT_FALSE(stitch({scratch.tile(4097, 4, "#777777"), narrow}));
}

TEST(EncodeJpeg, BaselineAtTheQualityOrCaptureFailed) {
    Scratch scratch;
    // Three bytes per pixel, so 3 x 2 needs 18. The loop sets each third byte from index 0, the
    // red channel, which makes the whole canvas pure red.
    Canvas small{3, 2, Bytes(18, 0)};
    for (std::size_t i = 0; i < small.rgb.size(); i += 3) small.rgb[i] = 255;
    auto jpeg = encode_jpeg(small, 82);
    ASSERT_TRUE(jpeg);
    const fs::path file = scratch.save(*jpeg);
    EXPECT_EQ(identify(file), "3 2 82 None JPEG");
    EXPECT_EQ(run(kIdentify + " -format '%[jpeg:colorspace]' " + file.string()), "2");  // YCbCr, as JFIF has it
    EXPECT_EQ(colour_at(file, 1, 1), "256,0,0");

    const NativeError expected = NativeError::failed("capture_failed", "The picture could not be encoded.");
    // In order: one row more than JPEG can hold, with a buffer of the right size; 5 bytes where 2
    // x 2 needs 12; and a default canvas. They all give the same error.
    for (const Canvas& bad : {Canvas{1, 65536, Bytes(65536 * 3, 255)}, Canvas{2, 2, Bytes(5, 0)}, Canvas{}}) {
        auto failed = encode_jpeg(bad, 82);
        ASSERT_FALSE(failed) << bad.width << "x" << bad.height;
        EXPECT_EQ(failed.error().code, expected.code);
        EXPECT_EQ(failed.error().message, expected.message);
    }
}

TEST(Stitch, TallerThanTheFormatAllowsFailsInTheEncoder) {
    // One strip of 33,000 rows does encode, so the failure below comes from the joined height and
    // not from the input.
    auto strip = encode_jpeg(Canvas{1, 33000, Bytes(33000 * 3, 119)}, 80);
    ASSERT_TRUE(strip);
    EXPECT_FALSE(stitch({*strip, *strip}));  // 66,000 rows: within the pixel limit, beyond JPEG's 65,535
}

// ---- attaching ---------------------------------------------------------------

struct Attached {
    std::string chat, path, caption;
    Bytes bytes;
    // Zero stays if lstat fails, and then neither S_ISREG nor S_ISDIR holds, so the checks on the
    // type fail.
    mode_t file_mode = 0, folder_mode = 0;
};

class AttachJpeg : public ::testing::Test {
protected:
    void SetUp() override {
        // The variables are set before the app is built, so folders it derives from them fall
        // inside the scratch folder. attach_jpeg looks at XDG_RUNTIME_DIR when called, which lets
        // single tests change it after this setup.
        setenv("HOME", scratch_.dir().c_str(), 1);
        setenv("XDG_CACHE_HOME", (scratch_.dir() / "cache").c_str(), 1);
        fs::create_directory(runtime_);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        fw::Context context;
        context.config.product_name = "ShotTest";
        context.config.version = "0.0.1";
        context.config.identifier = "com.quorvy.shottest";
        auto built = fw::Builder().build(std::move(context), std::make_unique<fw::headless::HeadlessBackend>());
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(*built);
    }
    void TearDown() override {
        // The attach seam outlives the fixture, and the installed callback holds `this`. Emptying
        // it prevents a call into a destroyed object and gives NotReadyUntilInstalled the empty
        // seam it relies on.
        install_attach({});
        unsetenv("XDG_RUNTIME_DIR");
    }

    // Installs an attach that records what it was handed and answers `answer`.
    void install(std::expected<StoredAttachment, NativeError> answer) {
        install_attach([this, answer](fw::AppHandle& app, const std::string& chat, const std::string& path,
                                      const std::optional<std::string>& caption) {
            EXPECT_EQ(&app, app_.get());
            // The file has to be read here, during the call, because it is removed afterwards.
            Attached seen{chat, path, caption.value_or("<none>"), read_file(path)};
            struct stat st {};
            // lstat does not follow links, so a symbolic link in place of the file or folder would
            // show up as one.
            if (::lstat(path.c_str(), &st) == 0) seen.file_mode = st.st_mode;
            if (::lstat(fs::path(path).parent_path().c_str(), &st) == 0) seen.folder_mode = st.st_mode;
            calls_.push_back(seen);
            return answer;
        });
    }

    // With the error_code overload a folder that does not exist gives an empty list, the same as
    // an empty folder.
    static std::vector<fs::path> entries(const fs::path& dir) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) found.push_back(entry.path());
        return found;
    }

    // Must stay the first member: runtime_ is initialised from it, and as it is destroyed last the
    // folder outlives the app.
    Scratch scratch_;
    fs::path runtime_ = scratch_.dir() / "run";
    std::unique_ptr<fw::App> app_;
    std::vector<Attached> calls_;
    // Nine bytes are enough, since attach_jpeg passes them on without decoding and the tests only
    // compare them.
    const Bytes jpeg_ = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
};

// Without an installed attach the call is refused and leaves no folder behind.
TEST_F(AttachJpeg, NotReadyUntilInstalled) {
    auto answer = attach_jpeg(*app_, "chat-1", jpeg_, "shop.example");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_not_ready());
    EXPECT_TRUE(entries(runtime_).empty());
}

TEST_F(AttachJpeg, StagedPrivatelyAndRemovedAfter) {
    install(StoredAttachment{"page-screenshot.jpg", "image"});
    auto answer = attach_jpeg(*app_, "chat-1", jpeg_, "shop.example");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(), R"({"name":"page-screenshot.jpg","kind":"image","note":"The user sees this picture in )"
                              R"(the chat as a card they can open, also on the web and on their phone."})");
    ASSERT_EQ(calls_.size(), 1u);
    // A copy, not a reference: the second attach below appends to calls_, which may move its
    // elements.
    const Attached seen = calls_[0];
    EXPECT_EQ(seen.chat, "chat-1");
    EXPECT_EQ(seen.caption, "shop.example");
    EXPECT_EQ(seen.bytes, jpeg_);
    EXPECT_EQ(fs::path(seen.path).filename(), "page-screenshot.jpg");
    // The file lies one level down, in a folder of its own directly under the runtime folder.
    EXPECT_EQ(fs::path(seen.path).parent_path().parent_path(), runtime_);
    EXPECT_TRUE(S_ISREG(seen.file_mode));
    // The mask drops the file type and keeps the permission bits, including set-uid, set-gid and
    // sticky.
    EXPECT_EQ(seen.file_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISDIR(seen.folder_mode));
    EXPECT_EQ(seen.folder_mode & 07777, 0700u);
    EXPECT_TRUE(entries(runtime_).empty());

    // Two calls never share a folder.
    ASSERT_TRUE(attach_jpeg(*app_, "chat-1", jpeg_, "shop.example"));
    EXPECT_NE(fs::path(calls_[1].path).parent_path(), fs::path(seen.path).parent_path());
}

// With no runtime folder set, the private folder is made under the app's cache folder instead, and
// it is removed from there too.
TEST_F(AttachJpeg, CacheFolderWithoutARuntimeFolder) {
    unsetenv("XDG_RUNTIME_DIR");
    install(StoredAttachment{"a.jpg", "image"});
    ASSERT_TRUE(attach_jpeg(*app_, "chat-2", jpeg_, "Browser screenshot"));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(fs::path(calls_[0].path).parent_path().parent_path(), app_->paths().app_cache);
    EXPECT_TRUE(entries(app_->paths().app_cache).empty());
}

// The code and message from the attach reach the caller unchanged, and the staged folder is
// removed on this path as well.
TEST_F(AttachJpeg, RefusalPassesThroughAndNothingStays) {
    install(std::unexpected(NativeError::failed("too_large", "That file is too large for the chat.")));
    auto answer = attach_jpeg(*app_, "chat-1", jpeg_, "shop.example");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "too_large");
    EXPECT_EQ(answer.error().message, "That file is too large for the chat.");
    EXPECT_TRUE(entries(runtime_).empty());
}

// A runtime path that is set but is a plain file ends in attach_failed with the system's ENOTDIR
// text. There is no second try in the cache folder, and the attach is not called.
TEST_F(AttachJpeg, UnusableStagingFolderIsAttachFailed) {
    install(StoredAttachment{"a.jpg", "image"});
    const fs::path not_a_folder = scratch_.dir() / "plain-file";
    write_file(not_a_folder, {1});
    setenv("XDG_RUNTIME_DIR", not_a_folder.c_str(), 1);
    auto answer = attach_jpeg(*app_, "chat-1", jpeg_, "shop.example");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "attach_failed");
    EXPECT_EQ(answer.error().message, std::system_category().message(ENOTDIR));
    EXPECT_TRUE(calls_.empty());
}

}  // namespace
