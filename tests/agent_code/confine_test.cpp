// Confinement of agent paths to a code root and the refused names, on real trees.
#include "agent_code/files/confine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/tools.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace confine = quorvy::agent_code::confine;
using quorvy::testing::TempTree;

namespace {

// Gives the resolved path relative to the root, or the error, as one string, so the tables need a
// single expected column. The root is made canonical first because resolve answers real paths;
// otherwise a link in the temporary folder's own path would spoil the comparison. The root itself
// comes out as ".".
std::string answer_of(const fs::path& root, const std::string& path) {
    auto r = confine::resolve(root, path);
    if (!r) return r.error();
    return r->lexically_relative(fs::canonical(root)).string();
}

TEST(Resolve, AnswersTargetsInsideTheRootOrTheFirstFailedCheck) {
    TempTree t;
    t.file("a/b/c.txt");
    t.file("etc/passwd");
    // A file whose name contains a backslash, beside the folder a that holds b. It shows that the
    // backslash is not taken for a separator: "a\b" and "a/b" are different targets.
    t.file("a\\b");
    t.file(".env", "SECRET=1\n");
    t.link("notes.txt", ".env");
    t.link("out", "/usr");
    t.link("dangling", "nowhere");
    t.link("a/up", "..");  // a link back to the root stays inside
    // A leading slash means the root of the project, so /etc/passwd finds the file made above and
    // not the system's. Any ".." is refused, even in a/../a/b, which would end inside. Refused
    // names are reported whether or not they exist, so the answer does not tell which.
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"", "."},
        {"/", "."},
        {"./", "."},
        {" / ", "."},
        {"\u3000a/b\t", "a/b"},  // Unicode white space is trimmed
        {"a/./b/c.txt", "a/b/c.txt"},
        {"//\\a//b", "a/b"},
        {"/etc/passwd", "etc/passwd"},
        {"a\\b", "a\\b"},  // a backslash inside a name is part of it
        {"a/up/a/b", "a/b"},
        {"../x", "path_outside_project"},
        {"a/../a/b", "path_outside_project"},
        {"a/..", "path_outside_project"},
        {"out/include", "path_outside_project"},
        {"src/.ENV.local", "path_denied"},  // refused before the file system is asked
        {"keys/server.PEM", "path_denied"},
        {"My_Secrets.txt", "path_denied"},
        {"node_modules/x/index.js", "path_denied"},
        {"Build/out.txt", "path_denied"},
        {"notes.txt", "path_denied"},  // a link to a refused name
        {"missing.txt", "not_found"},
        {"dangling", "not_found"},
        {"etc/passwd/x", "not_found"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_of(t.root(), c.path), c.expected) << '"' << c.path << '"';
    // A NUL would cut the name short at the system: a/b/c.txt exists.
    EXPECT_EQ(answer_of(t.root(), std::string("a/b/c.txt\0.bak", 14)), "path_outside_project");
}

TEST(Resolve, ALinkLeavingTheRootByWholeComponentsIsRefused) {
    TempTree t;
    t.dir("ab/inner");
    t.dir("a");
    // The root and its sibling share a prefix as text: /x/ab starts with /x/a. The comparison
    // therefore has to go by whole components.
    const fs::path root = t / "a";
    t.link("a/to_sibling", t / "ab");
    EXPECT_EQ(answer_of(root, "to_sibling/inner"), "path_outside_project");  // /x/ab is not inside /x/a
    EXPECT_FALSE(confine::inside("/x/ab", "/x/a"));
    // A trailing slash on the root makes no difference, and the root counts as inside itself.
    EXPECT_TRUE(confine::inside("/x/a/b", "/x/a/"));
    EXPECT_TRUE(confine::inside("/x/a", "/x/a"));
}

TEST(Resolve, AMissingRootIsReportedAfterThePathChecks) {
    TempTree t;
    const fs::path root = t.dir("gone");
    fs::remove(root);
    EXPECT_EQ(answer_of(root, "x"), "project_folder_missing");
    // The path is judged as text before the root is looked at, so a bad path gets the same error
    // with or without the folder.
    EXPECT_EQ(answer_of(root, "../x"), "path_outside_project");
    EXPECT_EQ(answer_of(root, ".env"), "path_denied");
}

TEST(Names, SecretLookingAndSkippedNames) {
    // Letter case is ignored, and "secret" counts anywhere in the name.
    for (const char* name : {".env", "prod.env", ".env.example", "credentials", "CREDENTIALS.JSON", "id_rsa",
                             "server.Key", "my-secret-notes", "x.tfstate", ".git-credentials", ".yarnrc.yml"})
        EXPECT_TRUE(confine::is_secret_name(name)) << name;
    // Near misses that must stay readable: envrc has no dot, id_rsa.pub is the public half of the
    // pair, and "credential" is not the listed plural.
    for (const char* name : {"environment.ts", "envrc", "id_rsa.pub", "keys", "credential", "main.rs"})
        EXPECT_FALSE(confine::is_secret_name(name)) << name;
    // A wider test than is_secret_name: it adds folders such as .git and build to the
    // secret-looking names. Folder names match whole, so "builds" below is not refused.
    for (const char* name : {".git", "Node_Modules", "BUILD", "__pycache__", "target", ".claude", "SERVER.PEM",
                             ".Env.local", "\xff.PEM"})
        EXPECT_TRUE(confine::is_refused_name(name)) << name;
    EXPECT_FALSE(confine::is_refused_name("builds"));
    // Invalid UTF-8 is tested as U+FFFD, which folds to nothing in ASCII.
    EXPECT_TRUE(confine::is_secret_name("\xff.PEM"));
    EXPECT_TRUE(confine::denied("src/.git/config"));
    // denied looks at the names of the components and has no opinion on ".." or a leading slash;
    // those are left to resolve.
    EXPECT_FALSE(confine::denied("/srv/../src/main.rs"));
}

TEST(OpenBeneath, AFolderSwappedForALinkAfterResolveIsRefused) {
    TempTree t, outside;
    t.file("a/b.txt", "inside\n");
    outside.file("b.txt", "outside\n");
    auto root = quorvy::agent_code::open_folder(t.root());
    ASSERT_TRUE(root) << root.error();
    auto target = confine::resolve(*root, "a/b.txt");
    ASSERT_TRUE(target);
    auto fd = confine::open_beneath(*root, *target);
    ASSERT_TRUE(fd) << fd.error();
    ::close(*fd);

    // Between resolving and opening, the folder is replaced by a link to another tree that has a
    // b.txt too. A plain open of the resolved path would succeed and read the outside file, so
    // open_beneath has to check again while it walks.
    fs::remove_all(t / "a");
    t.link("a", outside.root());
    auto swapped = confine::open_beneath(*root, *target);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "path_outside_project");
    // An absolute target that does not lie below the root is refused even though it never went
    // through resolve.
    EXPECT_EQ(confine::open_beneath(*root, "/etc/passwd").error(), "path_outside_project");
}

TEST(IsText, LooksOnlyAtTheFirst4096Bytes) {
    TempTree t;
    const auto is_text = [](const std::filesystem::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool text = quorvy::agent_code::tools::is_text_fd(fd);
        ::close(fd);
        return text;
    };
    EXPECT_TRUE(is_text(t.file("empty", "")));
    // The NUL is at index 4096, the first byte not looked at; below it is at index 4095, the last
    // one that is. An empty file counts as text.
    EXPECT_TRUE(is_text(t.file("late_nul", std::string(4096, 'a') + '\0')));
    EXPECT_FALSE(is_text(t.file("early_nul", std::string(4095, 'a') + '\0')));
}

}  // namespace
