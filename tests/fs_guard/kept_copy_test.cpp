// The old text of a file written in place, kept while its writer runs: a
// writer that dies mid-write leaves a copy that the next start puts back over
// the torn file, found again when its disk comes back under another device
// number (a USB disk plugged in again, an image attached to another loop device).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fs_guard/fs_guard.hpp"
#include "support/child_limits.hpp"
#include "support/self_child.hpp"

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
namespace guard = quorvy::fs_guard;
constexpr const char* kChild = "QUORVY_KEPT_COPY_CHILD";
const std::string kOld(300 * 1024, 'o');
const std::string kNew(280 * 1024, 'n');

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shell's answer to a command, its last line cut.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        if (::pclose(p) != 0) return {};
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The child's part: half the new text over the file "<file>|<kept folder>",
// then gone without a word, as a killed writer goes.
void tear(const std::string& args) {
    const auto bar = args.find('|');
    guard::set_kept_copies_folder(args.substr(bar + 1));
    auto file = guard::NewFile::create(args.substr(0, bar), {});
    if (!file || !file->in_place()) std::_Exit(3);
    if (!file->write(std::string_view(kNew).substr(0, kNew.size() / 2))) std::_Exit(4);
    std::_Exit(0);
}

// An ext4 image attached to a loop device and mounted, for one test.
class LoopDisk {
public:
    LoopDisk(const fs::path& image, const fs::path& at) : image_(image), at_(at) {
        fs::create_directories(at_);
        if (shell("truncate -s 32M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() + "' && echo ok") != "ok")
            why_ = "cannot make an ext4 image";
        else
            attach();
    }
    ~LoopDisk() { detach(); }
    // Unplugged and plugged in again under another device number: a second
    // image takes the number it had meanwhile.
    void replug(const fs::path& placeholder) {
        detach();
        if (shell("truncate -s 1M '" + placeholder.string() + "' && echo ok") != "ok") return;
        other_ = shell("losetup --find --show '" + placeholder.string() + "'");
        attach();
    }
    const std::string& why_not() const { return why_; }

private:
    void attach() {
        device_ = shell("losetup --find --show '" + image_.string() + "'");
        if (device_.empty()) {
            why_ = "no loop device to be had";
            return;
        }
        if (::mount(device_.c_str(), at_.c_str(), "ext4", 0, nullptr) != 0) why_ = "cannot mount " + device_;
    }
    void detach() {
        (void)::umount2(at_.c_str(), 0);
        for (const auto& d : {device_, other_})
            if (!d.empty()) (void)shell("losetup -d '" + d + "' && echo ok");
        device_.clear();
        other_.clear();
    }
    fs::path image_, at_;
    std::string device_, other_, why_;
};

TEST(KeptCopy, ADiskBackUnderAnotherDeviceNumberGetsItsTornFileBackWhole) {
    if (const char* args = std::getenv(kChild)) tear(args);
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts: root only";
    char tmpl[] = "/tmp/quorvy-kept-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl, at = dir / "disk", kept = dir / "kept", file = at / "notes.txt";
    fs::create_directories(kept);
    {
        LoopDisk disk(dir / "disk.img", at);
        if (!disk.why_not().empty()) {
            fs::remove_all(dir);
            GTEST_SKIP() << disk.why_not();
        }
        std::ofstream(file, std::ios::binary) << kOld;
        fs::create_hard_link(file, at / "twin.txt");
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);

        const pid_t child = spawn_self(kChild, file.string() + "|" + kept.string());
        ASSERT_GT(child, 0);
        const auto status = wait_within(child, std::chrono::seconds(60));
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        const std::string torn = read_file(file);
        ASSERT_NE(torn, kOld);
        ASSERT_NE(torn, kNew);

        disk.replug(dir / "placeholder.img");
        ASSERT_EQ(disk.why_not(), "");
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_NE(after.st_dev, before.st_dev) << "the disk came back under the same number";
        EXPECT_EQ(after.st_ino, before.st_ino);

        guard::set_kept_copies_folder(kept);
        guard::repair_kept_copies();
        EXPECT_EQ(read_file(file), kOld);
        EXPECT_EQ(read_file(at / "twin.txt"), kOld);
        EXPECT_TRUE(fs::is_empty(kept)) << "the kept copy is left";
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvy::testing
