// The old text of a file written in place, kept while its writer runs: a
// writer that dies mid-write leaves a copy that the next start puts back over
// the torn file, found again when its disk comes back under another device
// number (a USB disk plugged in again, an image attached to another loop device).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs_guard/fs_guard.hpp"
#include "support/child_limits.hpp"
#include "support/linked_file.hpp"
#include "support/self_child.hpp"
#include "support/time_scale.hpp"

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

// The new texts a writer that ended its last step writes: longer than the
// old text (in three steps) and shorter (its tail still to be cut).
const std::string kLongNew = std::string(2500 * 1024, 'L') + "\n";
const std::string kShortNew(100 * 1024, 's');

// The child's part: over the file "<file>|<kept folder>[|<how>]", half the
// new text, or a whole one ("long", "short": all at once; "pieces": the long
// one in pieces), then gone without a word before its commit, as a killed
// writer goes.
void tear(const std::string& args) {
    const auto bar = args.find('|');
    const auto how_at = args.find('|', bar + 1);
    const std::string how = how_at == std::string::npos ? "" : args.substr(how_at + 1);
    guard::set_kept_copies_folder(args.substr(bar + 1, how_at - bar - 1));
    auto file = guard::NewFile::create(args.substr(0, bar), {});
    if (!file || !file->in_place()) std::_Exit(3);
    bool wrote = true;
    if (how == "long" || how == "short") {
        wrote = bool(file->write_all(how == "long" ? kLongNew : kShortNew));
    } else if (how == "pieces") {
        for (std::size_t at = 0; wrote && at < kLongNew.size(); at += 64 * 1024)
            wrote = bool(file->write(std::string_view(kLongNew).substr(at, 64 * 1024)));
    } else {
        wrote = bool(file->write(std::string_view(kNew).substr(0, kNew.size() / 2)));
    }
    std::_Exit(wrote ? 0 : 4);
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

// ---- the judging and the room of a write in place --------------------------------

constexpr const char* kRepairChild = "QUORVY_KEPT_REPAIR_CHILD";

// The children's parts: a tear, or a start's repair of the kept folder given.
void play_child() {
    if (const char* args = std::getenv(kChild)) tear(args);
    if (const char* folder = std::getenv(kRepairChild)) {
        guard::set_kept_copies_folder(folder);
        guard::repair_kept_copies();
        std::_Exit(0);
    }
}

// The linked file holding old; its folder and its kept copies' mount undone first.
struct Linked : LinkedFile {
    explicit Linked(const std::string& old = kOld) : LinkedFile(old) {}
    ~Linked() {
        (void)shell("chattr -i '" + file.parent_path().string() + "' 2>/dev/null; echo ok");
        (void)::umount2(kept.c_str(), MNT_DETACH);
    }
    // A writer killed halfway through the new text, or after its last step (how: see tear).
    bool torn(const std::string& how = "") const { return run_child(kChild, how); }
    void save(const std::string& text) const {
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    std::vector<fs::path> kept_texts() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(kept))
            if (e.path().string().ends_with(".kept-text")) out.push_back(e.path());
        return out;
    }
};

// Whatever touched the torn file since its writer died, other than a flag or
// an attribute (which changes nothing of its text or its mode), leaves it as
// it is: its text stays, the old text goes beside it, with a notice.
TEST(KeptCopy, AFileTouchedSinceItsWriterDiedIsLeftAsItIsWithTheOldTextBeside) {
    play_child();
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> touch;
        bool put_back;
    };
    const std::vector<Row> rows = {
        {"a chmod", [](const fs::path& f) { ::chmod(f.c_str(), 0600); }, false},
        {"a touch with a time of the past",
         [](const fs::path& f) {
             const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, f.c_str(), past, 0);
         },
         false},
        {"a touch now", [](const fs::path& f) { ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }, false},
        {"an extended attribute", [](const fs::path& f) { ::setxattr(f.c_str(), "user.note", "x", 1, 0); }, true},
        {"nothing", [](const fs::path&) {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Linked l;
        ASSERT_FALSE(l.dir.empty());
        ASSERT_TRUE(l.torn());
        const std::string torn = read_file(l.file);
        row.touch(l.file);
        std::vector<guard::KeptNotice> told;
        guard::set_kept_notices([&](const guard::KeptNotice& n) { told.push_back(n); });
        guard::set_kept_copies_folder(l.kept);
        guard::repair_kept_copies();
        guard::set_kept_notices({});
        EXPECT_TRUE(fs::is_empty(l.kept)) << "the kept copy is left";
        if (row.put_back) {
            EXPECT_TRUE(read_file(l.file) == kOld);
            EXPECT_TRUE(told.empty());
        } else {
            EXPECT_TRUE(read_file(l.file) == torn) << "written over";
            EXPECT_TRUE(read_file(l.file.string() + ".kept-text") == kOld);
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].kind, "changed");
        }
    }
}

// A writer killed after the last step of a text it gave all at once leaves
// the write's end: the next start keeps the whole new text (cutting off the
// old text's tail after it), for both names, and keeps no copy and tells
// nothing. One that wrote in pieces (a download) could have had more to
// come: its old text goes back.
TEST(KeptCopy, AWriterKilledAfterItsLastStepEndsWithItsWholeNewText) {
    play_child();
    const std::vector<std::pair<std::string, const std::string*>> rows = {
        {"long", &kLongNew}, {"short", &kShortNew}, {"pieces", &kOld}};
    for (const auto& [how, end] : rows) {
        SCOPED_TRACE(how);
        Linked l;
        ASSERT_FALSE(l.dir.empty());
        ASSERT_TRUE(l.torn(how));
        std::vector<guard::KeptNotice> told;
        guard::set_kept_notices([&](const guard::KeptNotice& n) { told.push_back(n); });
        guard::set_kept_copies_folder(l.kept);
        guard::repair_kept_copies();
        guard::set_kept_notices({});
        EXPECT_TRUE(read_file(l.file) == *end) << read_file(l.file).size() << " bytes";
        EXPECT_TRUE(read_file(l.twin) == *end);
        EXPECT_TRUE(fs::is_empty(l.kept)) << "a kept copy is left";
        EXPECT_TRUE(told.empty());
    }
}

// A write in place whose file the user saves between two of its steps stops
// there (the next step refuses the changed file), and its failure puts back
// nothing over the save: judged as the start judges a dead writer's state,
// the save stays, the old text beside it, with a notice.
TEST(KeptCopy, AWriteFailingAfterTheUsersSaveBetweenItsStepsLeavesTheSave) {
    play_child();
    Linked l;
    ASSERT_FALSE(l.dir.empty());
    guard::set_kept_copies_folder(l.kept);
    std::vector<guard::KeptNotice> told;
    guard::set_kept_notices([&](const guard::KeptNotice& n) { told.push_back(n); });
    const std::string saved = "the user's save between two steps\n";
    {
        auto file = guard::NewFile::create(l.file, {});
        ASSERT_TRUE(file && file->in_place());
        ASSERT_TRUE(file->write(std::string_view(kNew).substr(0, kNew.size() / 2)));
        l.save(saved);
        const auto next = file->write(std::string_view(kNew).substr(kNew.size() / 2));
        ASSERT_FALSE(next) << "a step went over the user's save";
        EXPECT_EQ(next.error().code, ESTALE);
    }
    guard::set_kept_notices({});
    EXPECT_EQ(read_file(l.twin), saved);
    EXPECT_TRUE(read_file(l.file.string() + ".kept-text") == kOld);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, "changed");
    EXPECT_TRUE(fs::is_empty(l.kept));
}

// A write in place that never writes (dropped before its first bytes) keeps
// no copy of the old text and puts nothing back: a save made meanwhile stays.
TEST(KeptCopy, AWriteDroppedBeforeItsFirstStepCopiesAndPutsBackNothing) {
    play_child();
    Linked l;
    ASSERT_FALSE(l.dir.empty());
    guard::set_kept_copies_folder(l.kept);
    const std::string saved = "the user's save before the first step\n";
    {
        auto file = guard::NewFile::create(l.file, {});
        ASSERT_TRUE(file && file->in_place());
        EXPECT_TRUE(fs::is_empty(l.kept)) << "the old text was copied before a step went";
        l.save(saved);
    }
    EXPECT_EQ(read_file(l.twin), saved);
    EXPECT_TRUE(fs::is_empty(l.kept));
    EXPECT_FALSE(fs::exists(l.file.string() + ".kept-text"));
}

// Two writes cut short in a folder that takes no new file, each followed by
// the user's save: both old texts are kept, numbered, in the folder of kept
// copies, and the next write of the file goes through.
TEST(KeptCopy, AKeptTextNeverBlocksALaterWriteWhereTheFolderTakesNoNewFile) {
    play_child();
    if (::geteuid() != 0) GTEST_SKIP() << "chattr: root only";
    Linked l;
    ASSERT_FALSE(l.dir.empty());
    if (shell("chattr +i '" + l.file.parent_path().string() + "' && echo ok") != "ok")
        GTEST_SKIP() << "no immutable folders here";
    guard::set_kept_copies_folder(l.kept);
    const std::string first = "the user's first save\n", second = "the user's second save\n";
    ASSERT_TRUE(l.torn());
    l.save(first);
    guard::repair_kept_copies();
    ASSERT_TRUE(l.torn());
    l.save(second);
    guard::repair_kept_copies();
    EXPECT_TRUE(read_file(l.file) == second);
    std::vector<std::string> texts;
    for (const auto& p : l.kept_texts()) texts.push_back(read_file(p));
    std::sort(texts.begin(), texts.end());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0] == first || texts[1] == first);
    EXPECT_TRUE(texts[0] == kOld || texts[1] == kOld);
    auto file = guard::NewFile::create(l.file, {});
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write("written after\n"));
    const auto done = file->commit();
    EXPECT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_file(l.twin), "written after\n");
}

// Kept texts, beside their files or in the folder of copies, and the copies
// of files that are gone go after their time (30 days), not before.
TEST(KeptCopy, KeptTextsAndCopiesOfGoneFilesGoAfterTheirTime) {
    play_child();
    const auto age = [](const fs::path& p) {
        const std::time_t then = std::time(nullptr) - 31 * 24 * 3600;
        const struct timespec times[2] = {{then, 0}, {then, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    Linked l;
    ASSERT_FALSE(l.dir.empty());
    guard::set_kept_copies_folder(l.kept);
    ASSERT_TRUE(l.torn());
    l.save("the user's save\n");
    guard::repair_kept_copies();
    const fs::path beside = l.file.string() + ".kept-text";
    ASSERT_TRUE(fs::exists(beside));
    // Cut short again, then the file is gone under both its names.
    ASSERT_TRUE(l.torn());
    fs::remove(l.file);
    fs::remove(l.twin);
    guard::repair_kept_copies();
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(l.kept))
        if (e.path().string().ends_with(".kept")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u) << "the copy of a file gone a moment went";
    EXPECT_TRUE(fs::exists(beside));
    // A month later.
    age(copies[0]);
    for (const auto& e : fs::directory_iterator(l.dir / "kept-beside")) age(e.path());
    guard::repair_kept_copies();
    EXPECT_TRUE(fs::is_empty(l.kept));
    EXPECT_FALSE(fs::exists(beside));
}

// The folder of kept copies holds the old text and its record, never the
// new text again: a folder with room for the old text alone takes a write in
// place of a longer new one; one without that room refuses it before it
// copies anything, naming the folder.
TEST(KeptCopy, AWriteInPlaceKeepsOnlyTheOldTextInTheDataFolder) {
    play_child();
    if (::geteuid() != 0) GTEST_SKIP() << "mounts: root only";
    const std::string old_text(4 << 20, 'o'), new_text(6 << 20, 'n');
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "room for the old text" : "no room for it");
        Linked l(old_text);
        ASSERT_FALSE(l.dir.empty());
        const std::string size = std::to_string(room ? (4 << 20) + (256 << 10) : (2 << 20));
        ASSERT_EQ(::mount("tmpfs", l.kept.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0);
        guard::set_kept_copies_folder(l.kept);
        auto file = guard::NewFile::create(l.file, {});
        if (!room) {
            ASSERT_FALSE(file);
            EXPECT_NE(file.error().find(l.kept.string()), std::string::npos) << file.error();
            EXPECT_TRUE(fs::is_empty(l.kept)) << "copied before it refused";
            EXPECT_TRUE(read_file(l.file) == old_text);
            continue;
        }
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->in_place());
        const auto wrote = file->write(new_text);
        ASSERT_TRUE(wrote) << wrote.error().text;
        const auto done = file->commit();
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_TRUE(read_file(l.twin) == new_text);
        EXPECT_TRUE(fs::is_empty(l.kept));
    }
}


// ---- kept texts and copies told and bounded -------------------------------------

std::vector<guard::KeptNotice> start_told(const fs::path& kept) {
    std::vector<guard::KeptNotice> told;
    guard::set_kept_notices([&](const guard::KeptNotice& n) { told.push_back(n); });
    guard::set_kept_copies_folder(kept);
    guard::repair_kept_copies();
    guard::set_kept_notices({});
    return told;
}

// A copy that could not be settled and went out of the way for a later write
// is told at every start while it stays, and never goes by age.
TEST(KeptCopy, ACopyMovedOutOfTheWayIsToldAtEveryStart) {
    play_child();
    Linked l;
    ASSERT_FALSE(l.dir.empty());
    guard::set_kept_copies_folder(l.kept);
    ASSERT_TRUE(l.torn());
    // Its record spoilt: no start can judge it.
    fs::path copy;
    for (const auto& e : fs::directory_iterator(l.kept))
        if (e.path().string().ends_with(".kept")) copy = e.path();
    ASSERT_FALSE(copy.empty());
    fs::resize_file(copy, fs::file_size(copy) - 10);
    auto file = guard::NewFile::create(l.file, {});
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write("written after\n"));
    ASSERT_TRUE(file->commit());
    fs::path left;
    for (const auto& e : fs::directory_iterator(l.kept))
        if (e.path().string().ends_with(".kept-left")) left = e.path();
    ASSERT_FALSE(left.empty()) << "the copy was not moved out of the way";
    const std::time_t then = std::time(nullptr) - 31 * 24 * 3600;
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const auto told = start_told(l.kept);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].kind, "left");
        EXPECT_EQ(told[0].kept_at, left);
        EXPECT_TRUE(fs::exists(left));
        EXPECT_EQ(read_file(l.twin), "written after\n");
    }
}

// A kept text that the user edited since it was put beside the file is the
// user's: its time goes by and it stays; one left as it was put goes.
TEST(KeptCopy, AKeptTextTheUserEditedOutlivesItsTime) {
    play_child();
    for (const bool edited : {true, false}) {
        SCOPED_TRACE(edited ? "edited" : "as put");
        Linked l;
        ASSERT_FALSE(l.dir.empty());
        guard::set_kept_copies_folder(l.kept);
        ASSERT_TRUE(l.torn());
        l.save("the user's save\n");
        guard::repair_kept_copies();
        const fs::path beside = l.file.string() + ".kept-text";
        ASSERT_TRUE(read_file(beside) == kOld);
        // Edited in place, as an editor that keeps the inode saves it.
        if (edited) std::ofstream(beside, std::ios::binary | std::ios::app) << "the user's note\n";
        const std::time_t then = std::time(nullptr) - 31 * 24 * 3600;
        const struct timespec times[2] = {{then, 0}, {then, 0}};
        for (const auto& e : fs::directory_iterator(l.dir / "kept-beside"))
            ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
        guard::repair_kept_copies();
        EXPECT_EQ(fs::exists(beside), edited);
        if (edited) {
            EXPECT_TRUE(read_file(beside) == kOld + "the user's note\n");
        }
    }
}

// Ten rounds of a write killed, the user's save and a start keep the newest
// three old texts of the file, not ten.
TEST(KeptCopy, RoundsOfKillSaveAndStartKeepTheNewestThreeTexts) {
    play_child();
    Linked l;
    ASSERT_FALSE(l.dir.empty());
    guard::set_kept_copies_folder(l.kept);
    std::vector<std::string> before_each;  // the file's text before each round's write
    std::string text = kOld;
    for (int round = 0; round < 10; ++round) {
        before_each.push_back(text);
        ASSERT_TRUE(l.torn());
        text = "the user's save " + std::to_string(round) + "\n";
        l.save(text);
        guard::repair_kept_copies();
        ASSERT_TRUE(read_file(l.file) == text);
    }
    std::vector<std::string> kept;
    for (const auto& p : l.kept_texts()) kept.push_back(read_file(p));
    if (fs::exists(l.file.string() + ".kept-text")) kept.push_back(read_file(l.file.string() + ".kept-text"));
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> newest(before_each.end() - 3, before_each.end());
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(kept, newest);
}

// A folder of kept copies that cannot be used (mounted read-only, or a link
// put at its name) refuses a write in place with the folder's path and the
// cause, and the start says that its copies cannot be reached.
TEST(KeptCopy, AFolderOfCopiesThatCannotBeUsedRefusesWithItsPathAndCause) {
    play_child();
    if (::geteuid() != 0) GTEST_SKIP() << "mounts: root only";
    struct Row {
        const char* what;
        std::function<bool(const Linked&)> spoil;
        const char* cause;
    };
    const std::vector<Row> rows = {
        {"mounted read-only",
         [](const Linked& l) {
             return ::mount(l.kept.c_str(), l.kept.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, l.kept.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
         },
         "Read-only file system"},
        {"replaced by a link",
         [](const Linked& l) {
             std::error_code ec;
             fs::rename(l.kept, l.dir / "elsewhere", ec);
             fs::create_directory_symlink(l.dir / "elsewhere", l.kept, ec);
             return !ec;
         },
         "a link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Linked l;
        ASSERT_FALSE(l.dir.empty());
        guard::set_kept_copies_folder(l.kept);
        ASSERT_TRUE(l.torn());
        const std::string torn = read_file(l.file);
        ASSERT_TRUE(row.spoil(l));
        auto file = guard::NewFile::create(l.file, {});
        ASSERT_FALSE(file);
        EXPECT_NE(file.error().find(l.kept.string()), std::string::npos) << file.error();
        EXPECT_NE(file.error().find(row.cause), std::string::npos) << file.error();
        EXPECT_EQ(file.error().find("busy"), std::string::npos) << file.error();
        const auto told = start_told(l.kept);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].kind, "no-folder");
        EXPECT_NE(told[0].text.find(l.kept.string()), std::string::npos) << told[0].text;
        EXPECT_NE(told[0].text.find(row.cause), std::string::npos) << told[0].text;
        EXPECT_TRUE(read_file(l.file) == torn);
        (void)::umount2(l.kept.c_str(), MNT_DETACH);
    }
}

}  // namespace
}  // namespace quorvy::testing
