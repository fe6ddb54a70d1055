// What the user had in a file, kept by each whole writer as the write in place
// it stands in for keeps it, each writer run as the user "nobody" in a program
// of its own: a read-only file stays refused; a POSIX ACL, an extended
// attribute, another owner, other hard links and a folder that takes no new
// file come out as the write in place leaves them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/acl_blob.hpp"
#include "support/child_limits.hpp"
#include "support/small_disk.hpp"

extern char** environ;

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const std::string kOldText = "old text\n";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The answers of the child, one a line.
std::vector<std::string> run_child(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{QUORVY_DEPARTURES_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const auto read = spawned == 0 ? quorvy::testing::read_within(out[0], std::chrono::seconds(120)) : std::nullopt;
    ::close(out[0]);
    const auto status = spawned == 0 ? quorvy::testing::wait_within(pid, std::chrono::seconds(30)) : std::nullopt;
    EXPECT_TRUE(read && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child failed or did not end";
    const std::string text = read.value_or("");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

void own(const fs::path& p, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p; }

std::string xattr(const fs::path& p, const char* key) {
    char value[512];
    const ssize_t n = ::lgetxattr(p.c_str(), key, value, sizeof value);
    return n < 0 ? "none" : std::string(value, static_cast<std::size_t>(n));
}

// The files the rows mounted, unmounted at the end of each test.
std::vector<fs::path>& bound() {
    static std::vector<fs::path> files;
    return files;
}

struct Row {
    std::string name;
    // Makes the row's file (owned by nobody unless the row says) in its own folder.
    std::function<void(const fs::path& file)> set_up;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {"ordinary", [](const fs::path&) {}},
        {"read-only", [](const fs::path& f) { fs::permissions(f, fs::perms(0444)); }},
        {"acl",
         [](const fs::path& f) {
             const std::string acl = acl_blob({{kAclUserObj, 6}, {kAclUser, 6, 4242}, {kAclGroupObj, 4}, {kAclMask, 6},
                                               {kAclOther, 0}});
             ASSERT_EQ(::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
         }},
        {"xattr", [](const fs::path& f) { ASSERT_EQ(::setxattr(f.c_str(), "user.note", "kept", 4, 0), 0); }},
        {"other-owner",
         [](const fs::path& f) {
             own(f, 0, kNogroup);
             fs::permissions(f, fs::perms(0664));
         }},
        {"hard-links", [](const fs::path& f) { fs::create_hard_link(f, f.parent_path() / "twin.txt"); }},
        {"folder-refuses-new-files", [](const fs::path& f) { own(f.parent_path(), 0, 0); }},
        // Another owner's file its group may write but not read: written as a shell's redirection writes it.
        {"write-only",
         [](const fs::path& f) {
             own(f, 0, kNogroup);
             fs::permissions(f, fs::perms(0620));
         }},
        // A file mounted at its name (a bind mount), which no rename can replace.
        {"bind-mounted",
         [](const fs::path& f) {
             const fs::path source = f.parent_path().parent_path() / (f.parent_path().filename().string() + ".source");
             std::ofstream(source) << kOldText;
             own(source, kNobody, kNogroup);
             ASSERT_EQ(::mount(source.c_str(), f.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
             bound().push_back(f);
         }},
    };
    return r;
}

// What the user sees of a row's file after a write.
std::string state_of(const fs::path& f) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) return "gone";
    std::ostringstream s;
    s << "text=" << read_file(f) << " mode=" << std::oct << (st.st_mode & 07777) << std::dec << " owner=" << st.st_uid
      << ":" << st.st_gid << " links=" << st.st_nlink << " acl=" << (xattr(f, "system.posix_acl_access") != "none")
      << " note=" << xattr(f, "user.note");
    if (fs::exists(f.parent_path() / "twin.txt")) s << " twin=" << read_file(f.parent_path() / "twin.txt");
    return s.str();
}

class Departures : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the rows give files to other owners: root only";
        char tmpl[] = "/tmp/quorvy-departures-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms(0755));
    }
    void TearDown() override {
        for (const auto& f : bound()) (void)::umount2(f.c_str(), MNT_DETACH);
        bound().clear();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // The rows' files under base, each in a folder of its own.
    std::vector<std::string> make_rows(const fs::path& base) {
        std::vector<std::string> files;
        for (const auto& row : rows()) {
            const fs::path folder = base / row.name, file = folder / "main.txt";
            fs::create_directories(folder);
            std::ofstream(file) << kOldText;
            own(folder, kNobody, kNogroup);
            own(file, kNobody, kNogroup);
            fs::permissions(file, fs::perms(0644));
            row.set_up(file);
            files.push_back(file.string());
        }
        return files;
    }
    // A home for the writer, nobody's own.
    fs::path home(const std::string& name) {
        const fs::path h = dir_ / name;
        fs::create_directories(h / "kept");
        fs::create_directories(h / "Desktop");
        for (const auto& p : {h, h / "kept", h / "Desktop"}) own(p, kNobody, kNogroup);
        return h;
    }

    fs::path dir_;
};

TEST_F(Departures, EachWriterKeepsWhatTheFileHadAsTheWriteInPlace) {
    for (const std::string writer : {"agent-write", "agent-edit", "plugin-write", "ftp-local-write"}) {
        SCOPED_TRACE(writer);
        const fs::path ours_home = home(writer + "-home"), ref_home = home(writer + "-in-place-home");
        // The plug-in writes where its scopes let it: the user's desktop.
        const bool desktop = writer == "plugin-write";
        const bool agent = writer.starts_with("agent-");
        const auto ours = make_rows(desktop ? ours_home / "Desktop" : dir_ / writer);
        const auto ref = make_rows(dir_ / (writer + "-in-place"));
        std::vector<std::string> args{writer, ours_home.string()};
        args.insert(args.end(), ours.begin(), ours.end());
        const auto answers = run_child(args);
        args = {"in-place", ref_home.string()};
        args.insert(args.end(), ref.begin(), ref.end());
        const auto in_place = run_child(args);
        ASSERT_EQ(answers.size(), rows().size());
        ASSERT_EQ(in_place.size(), rows().size());
        for (std::size_t i = 0; i < rows().size(); ++i) {
            SCOPED_TRACE(rows()[i].name);
            if (agent && rows()[i].name == "write-only") {
                // The agent's writes read the file first: one it may not read is no text to them.
                EXPECT_NE(answers[i], "ok");
                EXPECT_EQ(read_file(ours[i]), kOldText);
                continue;
            }
            if (in_place[i] == "ok")
                EXPECT_EQ(answers[i], "ok");
            else
                EXPECT_TRUE(answers[i].ends_with(in_place[i])) << answers[i] << " where in place: " << in_place[i];
            EXPECT_EQ(state_of(ours[i]), state_of(ref[i]));
            std::string left;
            for (const auto& e : fs::directory_iterator(fs::path(ours[i]).parent_path()))
                if (e.path().filename() != "main.txt" && e.path().filename() != "twin.txt") left += " " + e.path().filename().string();
            EXPECT_EQ(left, "") << "left beside the file";
        }
        // A 0444 file is refused in place as well: the user's guard holds.
        EXPECT_EQ(read_file(ours[1]), kOldText);
        if (agent) EXPECT_TRUE(fs::is_empty(ours_home / "kept")) << "a kept copy is left";
    }
}

// Cut short by a file-size limit or a full disk, a write answers its error
// and leaves the old text whole: the plug-in's write, and a write over a
// file with other links (its old text put back from the kept copy).
TEST_F(Departures, AWriteCutShortLeavesTheOldTextWhole) {
    const std::string old_text(609000, 'o');
    const std::string big = std::to_string(1200 * 1024);
    {
        SCOPED_TRACE("a 1 MiB file-size limit");
        const fs::path h = home("limit");
        const fs::path report = h / "Desktop" / "report.txt";
        std::ofstream(report) << old_text;
        own(report, kNobody, kNogroup);
        const auto answers = run_child({"plugin-write", h.string(), report.string()},
                                       {"QUORVY_NEW_TEXT_BYTES=" + big, "QUORVY_FILE_SIZE_LIMIT=1048576"});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].ends_with(std::strerror(EFBIG))) << answers[0];
        EXPECT_EQ(read_file(report), old_text);
    }
    {
        SCOPED_TRACE("a full disk");
        const fs::path h = home("full");
        SmallDisk disk(h / "Desktop", 2u << 20);
        if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
        own(h / "Desktop", kNobody, kNogroup);
        const fs::path report = h / "Desktop" / "report.txt", linked = h / "Desktop" / "linked.txt";
        for (const auto& p : {report, linked}) {
            std::ofstream(p) << old_text;
            own(p, kNobody, kNogroup);
        }
        fs::create_hard_link(linked, h / "Desktop" / "twin.txt");
        ASSERT_TRUE(disk.fill());
        const auto plugin = run_child({"plugin-write", h.string(), report.string()}, {"QUORVY_NEW_TEXT_BYTES=" + big});
        const auto agent = run_child({"agent-write", h.string(), linked.string()}, {"QUORVY_NEW_TEXT_BYTES=" + big});
        ASSERT_EQ(plugin.size(), 1u);
        ASSERT_EQ(agent.size(), 1u);
        EXPECT_TRUE(plugin[0].ends_with(std::strerror(ENOSPC))) << plugin[0];
        EXPECT_EQ(agent[0], "write_failed: " + std::string(std::strerror(ENOSPC)));
        EXPECT_EQ(read_file(report), old_text);
        EXPECT_EQ(read_file(linked), old_text);
        EXPECT_EQ(fs::hard_link_count(linked), 2u);
        EXPECT_TRUE(fs::is_empty(h / "kept")) << "the kept copy is left";
        std::string left;
        for (const auto& e : fs::directory_iterator(h / "Desktop"))
            if (e.path().filename().string().find("quorvy") != std::string::npos) left += " " + e.path().filename().string();
        EXPECT_EQ(left, "");
    }
}

// A full data folder cannot keep the old text of a file written in place: the
// write is refused naming that folder, and the file (on a disk with room) is
// left whole, which a write with no copy would not be at a kill.
TEST_F(Departures, AFullDataFolderRefusesAWriteInPlaceNamingTheFolder) {
    const fs::path h = home("data-full");
    SmallDisk disk(h / "kept", 1u << 20);
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    own(h / "kept", kNobody, kNogroup);
    ASSERT_TRUE(disk.fill());
    const fs::path folder = dir_ / "data-full-files", linked = folder / "linked.txt";
    fs::create_directories(folder);
    std::ofstream(linked) << kOldText;
    fs::create_hard_link(linked, folder / "twin.txt");
    for (const auto& p : {folder, linked}) own(p, kNobody, kNogroup);
    const auto agent = run_child({"agent-write", h.string(), linked.string()});
    ASSERT_EQ(agent.size(), 1u);
    EXPECT_NE(agent[0].find("the data folder " + (h / "kept").string()), std::string::npos) << agent[0];
    EXPECT_EQ(read_file(linked), kOldText);
    EXPECT_EQ(read_file(folder / "twin.txt"), kOldText);
    EXPECT_EQ(fs::hard_link_count(linked), 2u);
}

// The data folder keeps the old text of a file written in place (and its
// record), never the new text again: a folder with room for the old text
// takes a write of a longer new one, whichever writer writes; a full one
// refuses it before it copies anything, and the answer names that folder.
TEST_F(Departures, TheDataFolderKeepsOnlyTheOldTextAndAFullOneIsNamedByEveryWriter) {
    const std::string old_text(609000, 'o');
    const std::size_t new_size = 1200 * 1024;
    for (const std::string writer : {"agent-write", "plugin-write"})
        for (const bool full : {false, true}) {
            SCOPED_TRACE(writer + (full ? ", the data folder full" : ", room for the old text alone"));
            const fs::path h = home(writer + (full ? "-full" : "-room"));
            // The plug-in's write runs in the program, which keeps its copies in its own data folder.
            const fs::path kept = writer == "plugin-write" ? h / ".local/share/com.quorvy.app/kept-copies" : h / "kept";
            fs::create_directories(kept);
            for (fs::path p = kept.parent_path(); p != h; p = p.parent_path()) own(p, kNobody, kNogroup);
            SmallDisk disk(kept, 1u << 20);
            if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
            own(kept, kNobody, kNogroup);
            if (full) ASSERT_TRUE(disk.fill());
            const fs::path linked = h / "Desktop" / "linked.txt", twin = h / "Desktop" / "twin.txt";
            std::ofstream(linked) << old_text;
            own(linked, kNobody, kNogroup);
            fs::create_hard_link(linked, twin);
            const auto answers = run_child({writer, h.string(), linked.string()},
                                           {"QUORVY_NEW_TEXT_BYTES=" + std::to_string(new_size)});
            ASSERT_EQ(answers.size(), 1u);
            if (full) {
                EXPECT_NE(answers[0].find("the data folder " + kept.string()), std::string::npos) << answers[0];
                EXPECT_EQ(read_file(twin), old_text);
            } else {
                EXPECT_EQ(answers[0], "ok");
                EXPECT_EQ(read_file(twin), std::string(new_size, 'n'));
                for (const auto& e : fs::directory_iterator(kept))
                    EXPECT_EQ(e.path().filename(), "lost+found") << "left in the data folder";
            }
        }
}

}  // namespace
}  // namespace quorvy::testing
