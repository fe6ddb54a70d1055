// Backups before risky rewrites.
#include "support.hpp"

namespace quorvy::sync::testing {
namespace {

using backup::backup_migrate_verify;

struct Steps {
    std::vector<std::string> ran;
    std::string migrate_error, verify_error;
    backup::Step migrate() {
        return [this]() -> std::expected<void, std::string> {
            // Logged before the error is returned, so a step that fails still shows up in ran.
            ran.push_back("migrate");
            if (!migrate_error.empty()) return std::unexpected(migrate_error);
            return {};
        };
    }
    backup::Step verify() {
        return [this]() -> std::expected<void, std::string> {
            ran.push_back("verify");
            if (!verify_error.empty()) return std::unexpected(verify_error);
            return {};
        };
    }
};

TEST(Backup, CopiesTheTreeThenRunsTheSteps) {
    // A scratch source may have its files linked rather than copied; the backup must read the same
    // and outlive the source either way.
    for (const bool scratch : {false, true}) {
        SCOPED_TRACE(scratch ? "scratch source" : "source kept");
        TempDir dir;
        const fs::path src = dir.path() / "src";
        write_file(src / "quorvy.db", "db");
        // Owner-only rights differ from what a new file usually gets, so the check on the backup
        // shows that the mode was carried over.
        fs::permissions(src / "quorvy.db", fs::perms::owner_read | fs::perms::owner_write);
        write_file(src / "sub/deep/file", "deep");
        fs::create_directories(src / "empty");
        write_file(dir.path() / "outside", "linked");
        // The link leads out of the tree. The backup must hold the target's contents as a regular
        // file, or the later change to "outside" would show through it.
        fs::create_symlink(dir.path() / "outside", src / "link");

        Steps steps;
        // Neither "new" nor "new/backups" exists yet, so the call has to create the whole path.
        auto folder = backup_migrate_verify(src, dir.path() / "new/backups", "pre-merge", steps.migrate(), steps.verify(),
                                            {.scratch_source = scratch});
        ASSERT_TRUE(folder.has_value()) << folder.error();
        EXPECT_EQ(folder->parent_path(), dir.path() / "new/backups");
        EXPECT_TRUE(folder->filename().string().starts_with("pre-merge-"));
        EXPECT_EQ(read_file(*folder / "sub/deep/file"), "deep");
        EXPECT_TRUE(fs::is_directory(*folder / "empty"));
        EXPECT_FALSE(fs::is_symlink(*folder / "link"));
        EXPECT_EQ(read_file(*folder / "link"), "linked");
        EXPECT_EQ(fs::status(*folder / "quorvy.db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(steps.ran, (std::vector<std::string>{"migrate", "verify"}));

        write_file(dir.path() / "outside", "changed");
        // Files of a scratch source may share their data with the backup, so overwriting one in
        // place could change both; deleting the source only drops one of the links. A source that
        // is kept gets overwritten instead, which must not reach the copy.
        if (scratch) {
            fs::remove_all(src);
        } else {
            write_file(src / "quorvy.db", "changed");
        }
        EXPECT_EQ(read_file(*folder / "quorvy.db"), "db");
        EXPECT_EQ(read_file(*folder / "link"), "linked");
    }
}

TEST(Backup, NamesTheFailedStageAndKeepsTheBackup) {
    TempDir dir;
    const fs::path src = dir.path() / "src";
    write_file(src / "a", "a");
    // Kept as a string because the expected error texts are built from it.
    const std::string root = (dir.path() / "b").string();

    // The fields are filled in order: ran, migrate_error, verify_error.
    Steps failing_migrate{{}, "boom", ""};
    auto m = backup_migrate_verify(src, root, "L", failing_migrate.migrate(), failing_migrate.verify());
    ASSERT_FALSE(m.has_value());
    // The folder name goes on after "L-" with a generated part, so the test checks the start and
    // the end of the message and leaves the middle open.
    EXPECT_TRUE(m.error().starts_with("migrate failed (backup kept at \"" + root + "/L-")) << m.error();
    EXPECT_TRUE(m.error().ends_with("\"): boom"));
    // A failed migrate stops the run: verify is never called.
    EXPECT_EQ(failing_migrate.ran, std::vector<std::string>{"migrate"});

    Steps failing_verify{{}, "", "differs"};
    auto v = backup_migrate_verify(src, root, "L", failing_verify.migrate(), failing_verify.verify());
    EXPECT_TRUE(v.error().starts_with("verify failed (backup kept at \"" + root + "/L-")) << v.error();

    // Both attempts used the label "L" and the same root. Had the second reused the first one's
    // folder, the count would be 1.
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(root)) kept += fs::exists(e.path() / "a");
    EXPECT_EQ(kept, 2u) << "two attempts in a row never share a folder";

    // A source that is a file fails in the copy stage, before any step runs, and the message names
    // source and destination instead of a kept backup.
    write_file(dir.path() / "plain-file", "x");
    Steps never;
    auto c = backup_migrate_verify(dir.path() / "plain-file", root, "F", never.migrate(), never.verify());
    EXPECT_TRUE(c.error().starts_with("backup copy failed (\"" + (dir.path() / "plain-file").string() + "\" -> \"" + root +
                                      "/F-"))
        << c.error();
    EXPECT_TRUE(c.error().ends_with("): Not a directory"));
    EXPECT_TRUE(never.ran.empty());

    // A link to a directory makes the copy fail, unlike the link to a file in the first test,
    // which is copied as its contents.
    fs::create_directories(src / "dirlink-target");
    fs::create_symlink(src / "dirlink-target", src / "dirlink");
    Steps linked;
    EXPECT_TRUE(backup_migrate_verify(src, root, "D", linked.migrate(), linked.verify()).error().starts_with("backup copy failed ("));
    EXPECT_TRUE(linked.ran.empty());
}

TEST(Backup, AMissingSourceGivesAnEmptyFolderAndSameMillisecondBackupsStayApart) {
    TempDir dir;
    std::vector<fs::path> folders;
    for (int i = 0; i < 20; ++i) {
        Steps steps;
        // Odd rounds pass an empty path, even rounds a folder that does not exist. Both count as
        // nothing to copy, and the two steps still run.
        auto f = backup_migrate_verify(i % 2 ? fs::path() : dir.path() / "missing", dir.path() / "b", "same",
                                       steps.migrate(), steps.verify());
        ASSERT_TRUE(f.has_value()) << f.error();
        EXPECT_TRUE(fs::is_empty(*f));
        EXPECT_EQ(steps.ran.size(), 2u);
        folders.push_back(*f);
    }
    // std::unique only drops equal neighbours, so the list is sorted first. It returns the end
    // exactly when no folder name occurs twice.
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(std::unique(folders.begin(), folders.end()), folders.end());
}

}  // namespace
}  // namespace quorvy::sync::testing
