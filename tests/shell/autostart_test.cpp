// The launch-at-login entry: its text, its Exec quoting, the add and remove
// rules, and the desktop's own reading of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "autostart/autostart.hpp"
#include "support/child_limits.hpp"
#include "support/headless_app.hpp"

namespace autostart = quorvy::autostart;
using quorvy::testing::HeadlessApp;

namespace {
// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the raw value of the Exec line, still escaped as in the file. The search includes the
// newline before the key, so the line must exist and must not be the first. In "A\nExec=/x y\nB"
// the match is at 1, the value starts at 1 + 6 = 7 and ends before the newline at 11, which gives
// the four characters "/x y".
std::string exec_value(const std::string& entry) {
    auto at = entry.find("\nExec=");
    auto end = entry.find('\n', at + 1);
    return entry.substr(at + 6, end - at - 6);
}

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }
}  // namespace

TEST(LaunchedAtLogin, OnlyTheExactArgumentAfterTheProgramCounts) {
    struct Case {
        std::vector<std::string> argv;
        bool at_login;
    } cases[] = {
        {{"/usr/bin/Quorvy", "--autostart"}, true},
        {{"/usr/bin/Quorvy", "quorvy://share/x", "--autostart"}, true},
        {{"--autostart"}, false},
        {{"--autostart", "x"}, false},
        {{"/usr/bin/Quorvy", "--autostartx"}, false},
        {{"/usr/bin/Quorvy", "--AutoStart"}, false},
        {{"/usr/bin/Quorvy", "-autostart"}, false},
        {{"/usr/bin/Quorvy", " --autostart"}, false},
        {{"/usr/bin/Quorvy"}, false},
        {{}, false},
    };
    // The first element is the program's own name, so "--autostart" there does not count, even
    // with more behind it. An empty list answers false instead of reading past its end.
    for (const auto& c : cases) EXPECT_EQ(autostart::launched_at_login(c.argv), c.at_login) << testing::PrintToString(c.argv);
    EXPECT_FALSE(autostart::launched_at_login()) << "this test runs without the argument";
}

TEST(EntryText, IsTheEightLinesWithTheProgramAndItsArgument) {
    // The text ends without a newline: eight lines, seven line breaks.
    EXPECT_EQ(autostart::entry_text("Quorvy", "/opt/quorvy/Quorvy", {"--autostart"}),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quorvy\nComment=Quorvystartup script\n"
              "Exec=/opt/quorvy/Quorvy --autostart\nStartupNotify=false\nTerminal=false");
}

TEST(ExecQuote, QuotesAndEscapesWhereTheRulesAskForIt) {
    // Two layers of escaping are checked. quoted is the argument as a word of the command line,
    // and in_file is the same word as a value of the entry, where each backslash is doubled once
    // more. So a\b becomes a\\b inside quotes and a\\\\b in the file. A percent sign is doubled
    // but needs no quotes, while a space or an apostrophe needs quotes but no backslash.
    struct Case {
        std::string arg, quoted, in_file;
    } cases[] = {
        {"/usr/bin/Quorvy", "/usr/bin/Quorvy", "/usr/bin/Quorvy"},
        {"/home/a b/Quorvy", "\"/home/a b/Quorvy\"", "\"/home/a b/Quorvy\""},
        {"/opt/50%/Q", "/opt/50%%/Q", "/opt/50%%/Q"},
        {"/opt/it's/Q", "\"/opt/it's/Q\"", "\"/opt/it's/Q\""},
        {"/opt/\"q\"/Q", "\"/opt/\\\"q\\\"/Q\"", "\"/opt/\\\\\"q\\\\\"/Q\""},
        {"/opt/$HOME/Q", "\"/opt/\\$HOME/Q\"", "\"/opt/\\\\$HOME/Q\""},
        {"/opt/a\\b/Q", "\"/opt/a\\\\b/Q\"", "\"/opt/a\\\\\\\\b/Q\""},
        {"/opt/`x`/Q", "\"/opt/\\`x\\`/Q\"", "\"/opt/\\\\`x\\\\`/Q\""},
        {"", "\"\"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart::exec_quote(c.arg), c.quoted) << c.arg;
        // The argument stands in as the program with nothing after it, so the whole Exec value is
        // this one word.
        EXPECT_EQ(exec_value(autostart::entry_text("Quorvy", c.arg, {})), c.in_file) << c.arg;
        // Splitting starts from the file's form, so it must undo both layers and give back a
        // single word.
        auto back = autostart::exec_split(c.in_file);
        ASSERT_TRUE(back) << c.arg;
        EXPECT_EQ(*back, std::vector<std::string>{c.arg}) << c.arg;
    }
}

TEST(SetLaunchAtLogin, AddsReadsAndRemovesTheEntry) {
    HeadlessApp shell;
    auto& app = shell.app();
    const auto entry = app.paths().home / ".config/autostart/Quorvy.desktop";
    // Only .config is made, so that the check below can tell whether disabling created the
    // autostart folder.
    std::filesystem::create_directories(app.paths().home / ".config");
    EXPECT_FALSE(autostart::effective(app));
    EXPECT_EQ(autostart::set_launch_at_login(app, false), false) << "disabling a missing entry does nothing";
    EXPECT_FALSE(std::filesystem::exists(entry.parent_path()));

    // The autostart folder does not exist yet, so enabling has to create it as well.
    EXPECT_EQ(autostart::set_launch_at_login(app, true), true);
    const auto text = read_file(entry);
    EXPECT_EQ(text, autostart::entry_text("Quorvy", autostart::program_path(), {"--autostart"}));
    EXPECT_TRUE(autostart::effective(app));

    // Enabling an entry that exists writes nothing.
    std::ofstream(entry) << "[Desktop Entry]\nkept";
    // The text put in place has no Exec line and still counts as enabled: the entry is not
    // compared with what would be written.
    EXPECT_EQ(autostart::set_launch_at_login(app, true), true);
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nkept");

    EXPECT_EQ(autostart::set_launch_at_login(app, false), false);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(SetLaunchAtLogin, FailuresAnswerTheFixedMessages) {
    HeadlessApp shell;
    auto& app = shell.app();
    const auto config = app.paths().home / ".config";
    // ~/.config is a file: the autostart folder cannot be made.
    std::filesystem::create_directories(app.paths().home);
    // Opening the stream is what creates the empty file; its content does not matter.
    std::ofstream(config) << "";
    auto added = autostart::set_launch_at_login(app, true);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "Could not add Quorvy to the programs that start at sign-in.");
    // With the state unreadable, disabling attempts nothing and answers false.
    EXPECT_EQ(autostart::set_launch_at_login(app, false), false);
    // The removal half needs a real folder with an entry in it, so the file makes way first.
    std::filesystem::remove(config);
    std::filesystem::create_directories(config);

    // Permission bits do not stop root, so the removal would succeed. The checks above have
    // already run by then.
    if (::geteuid() == 0) GTEST_SKIP() << "root may remove from a read-only folder";
    ASSERT_EQ(autostart::set_launch_at_login(app, true), true);
    ::chmod((config / "autostart").c_str(), 0500);
    // Deleting a file needs write permission on its folder, not on the file, and mode 0500 takes
    // that away.
    auto removed = autostart::set_launch_at_login(app, false);
    ::chmod((config / "autostart").c_str(), 0700);
    // The folder's mode is put back before this line because a failed assertion leaves the test at
    // once, and the entry could then not be deleted with the home.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Could not remove Quorvy from the programs that start at sign-in.");
}

// The entry is swapped in whole with the mode the umask gives any new file,
// and the start sweeps what a write cut short left of it, never another
// program's file of a like name in the shared folder.
TEST(EntryOnDisk, WrittenWholeAndItsLeftoversSweptAtStart) {
    HeadlessApp shell;
    auto& app = shell.app();
    const auto dir = app.paths().home / ".config/autostart";
    const auto entry = dir / "Quorvy.desktop";
    std::filesystem::create_directories(dir);
    // The umask belongs to the whole process, so it is changed for this one write and restored
    // before anything can leave the test.
    const mode_t old_mask = ::umask(027);
    auto added = autostart::add_entry(entry, "[Desktop Entry]\nfirst");
    ::umask(old_mask);
    ASSERT_TRUE(added) << added.error();
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // A new file's 0666 with the bits of 027 taken out is 0640. A temporary file kept at a private
    // mode such as 0600 would show up here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A link in its place is replaced, its target untouched.
    std::ofstream(dir / "elsewhere") << "other";
    std::filesystem::remove(entry);
    std::filesystem::create_symlink(dir / "elsewhere", entry);
    ASSERT_TRUE(autostart::add_entry(entry, "[Desktop Entry]\nsecond"));
    // Writing through the link would have kept it and changed its target; replacing the name does
    // neither.
    EXPECT_FALSE(std::filesystem::is_symlink(entry));
    EXPECT_EQ(read_file(entry), "[Desktop Entry]\nsecond");
    EXPECT_EQ(read_file(dir / "elsewhere"), "other");

    const std::vector<std::string> ours = {"Quorvy.desktop.tmp-12-345", ".Quorvy.desktop.12.3.tmp"};
    // One name has another program's base name. The other has the right base name but a letter
    // where the last number belongs, so a match on the prefix alone would wrongly delete it.
    const std::vector<std::string> theirs = {"other.desktop.tmp-12-345", "Quorvy.desktop.tmp-1-x"};
    for (const auto& name : ours) std::ofstream(dir / name) << "x";
    for (const auto& name : theirs) std::ofstream(dir / name) << "x";
    // The plug-in's set-up, run at start, sweeps them.
    ASSERT_TRUE(autostart::plugin().setup(app));
    for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : theirs) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    // The sweep must leave the finished entry itself in place.
    EXPECT_TRUE(std::filesystem::exists(entry));
}

// The entry for a program under a folder with a space passes the desktop's
// validator, and the command its Exec line stands for starts that program
// with "--autostart".
TEST(EntryOnDisk, ValidatesAndItsExecLineStartsTheProgram) {
    quorvy::testing::TempHome home;
    // The space, the apostrophe and the dollar sign each make quoting necessary, so an escaping
    // error would change the path.
    const auto program_dir = home.path() / "my apps" / "it's $here";
    std::filesystem::create_directories(program_dir);
    const auto program = program_dir / "Quorvy";
    const auto marker = home.path() / "started";
    // The program is a script that writes each of its arguments on a line of its own to the marker
    // file, which proves both that it ran and what it was given.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << marker.string() << "'\n";
    ::chmod(program.c_str(), 0755);

    const auto entry = autostart::entry_path(home.path(), "Quorvy");
    std::filesystem::create_directories(home.path() / ".config");
    ASSERT_TRUE(autostart::add_entry(entry, autostart::entry_text("Quorvy", program, {"--autostart"})));
    // Without the validator the rest of the test is skipped too, including the start of the
    // program.
    if (run_shell("command -v desktop-file-validate >/dev/null") != 0) GTEST_SKIP() << "desktop-file-validate missing";
    EXPECT_EQ(run_shell("desktop-file-validate '" + entry.string() + "'"), 0) << read_file(entry);

    // The words go straight to execv and no shell sees them, so "$here" can only survive if the
    // quoting and the splitting agree.
    auto argv = autostart::exec_split(exec_value(read_file(entry)));
    ASSERT_TRUE(argv) << argv.error();
    // The path stays one word in spite of its space, followed by the one argument.
    ASSERT_EQ(argv->size(), 2u);
    EXPECT_EQ((*argv)[0], program.string());
    // Built before the fork so that the child only has to exec. The pointers refer to the strings
    // in argv, which must stay unchanged until then.
    std::vector<char*> cargs;
    for (auto& a : *argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::execv(cargs[0], cargs.data());
        ::_exit(127);
    }
    const auto status = quorvy::testing::wait_within(child, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the autostarted program did not end";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(read_file(marker), "--autostart\n");
}
