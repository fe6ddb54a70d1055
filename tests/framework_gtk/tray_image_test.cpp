// The desktop tray's image files, written beneath the folder kept open since
// it was chosen, with that folder's name swapped meanwhile.
#include "framework/gtk/tray_image.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace guard = quorvy::fs_guard;
using quorvy::framework::gtk::tray_image_name;
using quorvy::framework::gtk::write_tray_image;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

class TrayImage : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvy-tray-image-XXXXXX";
        top = fs::canonical(::mkdtemp(tmpl));
        chosen = top / "icons";
        other = top / "account";
        fs::create_directories(chosen);
        fs::create_directories(other);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    guard::ReadFile open_chosen() {
        auto opened = guard::ReadFile::open(chosen, {});
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*opened);
    }
    fs::path top, chosen, other;
};

TEST(TrayImageName, OneFileInTheFolderANewNameForEachImage) {
    const struct {
        std::string id;
        unsigned serial;
        std::string name;
    } cases[] = {
        {"main-tray", 0, "main-tray.png"},
        {"main-tray", 2, "main-tray-2.png"},
        {"../up", 0, ".._up.png"},
        {"a/b/c", 1, "a_b_c-1.png"},
        {"..", 0, "...png"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_image_name(c.id, c.serial), c.name) << c.id;
}

TEST_F(TrayImage, TheIndicatorIsGivenTheFileThatHoldsTheImage) {
    auto folder = open_chosen();
    for (const std::string bytes : {"first png", "second, longer png"}) {
        auto written = write_tray_image(folder, "tray.png", bytes);
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_EQ(*written, chosen / "tray.png");
        EXPECT_EQ(slurp(*written), bytes);
    }
    EXPECT_EQ(names_in(chosen), std::set<std::string>{"tray.png"});  // no temporary file left
    // A run killed between the link and the rename of its image left its
    // partial file: the next image of any name clears it.
    std::ofstream(chosen / "folder-tray.png.quorvy-partial") << "png of a dead run";
    ASSERT_TRUE(write_tray_image(folder, "tray-1.png", "third png"));
    EXPECT_EQ(names_in(chosen), (std::set<std::string>{"tray.png", "tray-1.png"}));
}

// The folder's name, after it was kept, leads elsewhere: nothing is written,
// neither where it leads nor in the kept folder, now under another name.
TEST_F(TrayImage, AFolderWhoseNameLeadsElsewhereGetsNothing) {
    const std::vector<std::pair<std::string, std::function<void()>>> swaps = {
        {"a link into another folder", [&] { fs::create_directory_symlink(other, chosen); }},
        {"another folder", [&] { fs::create_directory(chosen); }},
        {"nothing", [] {}},
    };
    for (const auto& [what, put] : swaps) {
        auto folder = open_chosen();
        const fs::path moved = top / "moved";
        fs::rename(chosen, moved);
        put();
        auto written = write_tray_image(folder, "tray.png", "png");
        EXPECT_FALSE(written) << what;
        EXPECT_TRUE(names_in(other).empty()) << what;
        EXPECT_TRUE(names_in(moved).empty()) << what;
        if (fs::is_directory(fs::symlink_status(chosen))) {
            EXPECT_TRUE(names_in(chosen).empty()) << what;
        }
        fs::remove(chosen);
        fs::rename(moved, chosen);
    }
}

TEST_F(TrayImage, ALinkAtTheFileNameIsNotFollowed) {
    auto folder = open_chosen();
    fs::create_symlink(other / "target", chosen / "tray.png");
    EXPECT_FALSE(write_tray_image(folder, "tray.png", "png"));
    EXPECT_FALSE(fs::exists(other / "target"));
}

}  // namespace
