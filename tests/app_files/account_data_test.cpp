// The account folder, the sign-out purge in its fixed order, the local
// histories, and the removal of an extension's bundles and data.
#include <spdlog/sinks/ringbuffer_sink.h>

#include "common/log.hpp"
#include "fixture.hpp"

using namespace quorvy::testing;
namespace files = quorvy::app_files;

namespace {

// show() puts "! " before an error and "= " before a result. The log line and the shell's answer
// carry the bare message, so the tests cut those two characters with substr(2); the prefix must
// stay exactly two characters long.
const std::string kRefusal =
    "! account_data_purge requires an explicit account id; refusing to purge whichever account happens to be open";

// An empty .git directory is all these tests need for a folder to count as a repository. The
// missing parents are made too, so callers can name a mirror folder that does not exist yet.
void make_repo(const fs::path& p) { fs::create_directories(p / ".git"); }

// The purge's warnings, as the logging facade writes them.
class LogLines {
public:
    // The ring keeps the newest 64 messages and drops older ones, so lines().front() is the first
    // warning only while a test logs no more than that.
    LogLines() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        // Only the message text is kept, without time or level, so that whole lines can be
        // compared.
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
    }
    // Takes out just this sink, found by pointer equality. The logger is shared and outlives the
    // test, so without this the sink would go on collecting messages from later tests.
    ~LogLines() { std::erase(logger_->sinks(), sink_); }
    std::vector<std::string> lines() {
        // The formatter ends each message with the platform's line ending, which is trimmed below
        // so that the expected strings need none.
        auto out = sink_->last_formatted();
        for (auto& l : out)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return out;
    }

private:
    // This name must be the one the purge logs under, or lines() stays empty.
    std::shared_ptr<spdlog::logger> logger_ = quorvy::common::logger("quorvy::app_files");
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Records the order of the drive host's steps and what the account folder held then.
struct RecordingDrive : files::NoTeamDrive {
    std::vector<std::string> calls;
    void stop_all(quorvy::framework::AppHandle&) override { calls.push_back("stop_all"); }
    // Only the last part of the path is recorded, so the expected list does not depend on where
    // the cache root lies. The base class then does the real clearing, which the test checks on
    // disk.
    bool clear_cache(const fs::path& folder) override {
        calls.push_back("clear " + folder.filename().string());
        return NoTeamDrive::clear_cache(folder);
    }
    // Looks for notes.txt at the moment of the call, which proves that the drive folders go before
    // the account's own files. The fixed result comes back in the log as folders: 1,
    // files_deleted: 2, files_kept: 0 and unfinished: ["team-a"].
    files::DriveRemoved remove_folders(const fs::path& account, const fs::path&) override {
        calls.push_back(std::string("remove_folders, account files there: ") +
                        (fs::exists(account / "notes.txt") ? "yes" : "no"));
        return {1, 2, 0, {"team-a"}};
    }
    void clear_sidebar(quorvy::framework::AppHandle&, const fs::path&) override { calls.push_back("clear_sidebar"); }
};

}  // namespace

TEST_F(FilesTest, AccountDataDirIsTheOpenAccountsFolder) {
    auto dir = files::account_data_dir(app());
    // A fatal check, because the lines below dereference the result, which holds no path on an
    // error.
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, account("_local").string());
    EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(FilesTest, PurgeAndHistoriesRefuseAnImplicitAccount) {
    // This is the open account's folder, the one an absent id would hit if the purge fell back to
    // the current account.
    fs::path victim = account("_local");
    write_file(victim / "workspace-mirror" / "w1" / "f");
    // Makes users/a/b real, so that an id of "a/b" joined into a path would find something to
    // delete. Its survival shows that the id is refused first.
    write_file(data() / "users" / "a" / "b" / "f");
    LogLines log;
    // Absent, empty, dot names and names with either kind of separator all get the same answer.
    for (std::optional<std::string> id : std::vector<std::optional<std::string>>{std::nullopt, "", "a/b", "..", ".", "a\\b"}) {
        EXPECT_EQ(show(files::account_data_purge(app(), id, std::nullopt, false, std::nullopt, std::nullopt, true)),
                  kRefusal)
            << id.value_or("(absent)");
        EXPECT_EQ(show(files::account_local_histories(app(), id)), kRefusal) << id.value_or("(absent)");
    }
    EXPECT_TRUE(fs::exists(victim / "workspace-mirror" / "w1" / "f"));
    EXPECT_TRUE(fs::exists(data() / "users" / "a" / "b" / "f"));
    ASSERT_FALSE(log.lines().empty());
    // The first line belongs to the first id tried, the absent one. A missing reason is logged as
    // "unspecified".
    EXPECT_EQ(log.lines().front(), "account root purge refused (reason: unspecified): " + kRefusal.substr(2));

    // The same refusal through the shell, with userId left out of the arguments altogether.
    auto answer = shell.invoke("account_data_purge", {{"keepLocalOnly", false}, {"removeLocalHistories", true}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, kRefusal.substr(2));
}

TEST_F(FilesTest, PurgeKeepsLocalHistoriesAndDriveFoldersUnlessAskedToRemoveThem) {
    fs::path a = account("u1");
    make_repo(a / "workspace-mirror" / "repo");
    // Unlike its neighbour repo, this mirror has no .git, and that alone decides that it is
    // deleted.
    write_file(a / "workspace-mirror" / "plain" / "f");
    make_repo(a / "scope-mirror" / "s-repo");
    write_file(a / "team-drive" / "settings.json");
    write_file(a / "mcp" / "settings.json");
    write_file(a / "notes.txt");
    write_file(a / "vault.snapshot.json");
    write_file(a / "ssh" / "known");
    LogLines log;

    // The last argument is removeLocalHistories. With false, repositories, team-drive and mcp
    // stay; the next test shows team-drive and mcp going when it is true.
    EXPECT_EQ(show(files::account_data_purge(app(), "u1", std::nullopt, false, std::nullopt, std::nullopt, false)),
              "= null");
    EXPECT_TRUE(fs::exists(a / "workspace-mirror" / "repo" / ".git"));
    EXPECT_FALSE(fs::exists(a / "workspace-mirror" / "plain"));
    EXPECT_TRUE(fs::exists(a / "scope-mirror" / "s-repo"));
    EXPECT_TRUE(fs::exists(a / "team-drive" / "settings.json"));
    EXPECT_TRUE(fs::exists(a / "mcp" / "settings.json"));
    // The snapshot and notes.txt lie side by side in the account folder, yet only notes.txt goes,
    // so what is kept is chosen by name and not by depth.
    EXPECT_TRUE(fs::exists(a / "vault.snapshot.json"));
    EXPECT_TRUE(fs::exists(a / "ssh" / "known"));
    EXPECT_FALSE(fs::exists(a / "notes.txt"));
    auto lines = log.lines();
    // Passing false for keepLocalOnly is logged as mode Everything, and absent keep lists are
    // counted as 0 names.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "account root purge: users/u1 (reason: unspecified, mode: Everything, remove git repos: "
                        "false, named histories: 0, named scope histories: 0)"),
              lines.end());
    // The closing line has to be the last one, so a step that logs after it breaks this check.
    EXPECT_EQ(lines.back(), "account root purge done: users/u1");
}

TEST_F(FilesTest, RemovingHistoriesKeepsOnlyNamedMirrorsAndOnlyInKeepLocalOnly) {
    // Gives each account the same layout, so that differences in the outcome come from the
    // arguments alone.
    auto seed = [&](const fs::path& a) {
        make_repo(a / "workspace-mirror" / "w-keep");
        make_repo(a / "workspace-mirror" / "w-drop");
        make_repo(a / "scope-mirror" / "s-keep");
        write_file(a / "team-drive" / "x");
        write_file(a / "mcp" / "x");
    };
    fs::path a = account("u2");
    seed(a);
    // With keepLocalOnly true the two lists decide: w-keep is named and stays, while w-drop goes
    // although it is a repository too.
    EXPECT_EQ(show(files::account_data_purge(app(), "u2", "sign-out", true, std::vector<std::string>{"w-keep"},
                                             std::vector<std::string>{"s-keep"}, true)),
              "= null");
    EXPECT_TRUE(fs::exists(a / "workspace-mirror" / "w-keep"));
    EXPECT_FALSE(fs::exists(a / "workspace-mirror" / "w-drop"));
    EXPECT_TRUE(fs::exists(a / "scope-mirror" / "s-keep"));
    EXPECT_FALSE(fs::exists(a / "team-drive"));
    EXPECT_FALSE(fs::exists(a / "mcp"));

    fs::path b = account("u3");
    seed(b);
    // The same lists with keepLocalOnly false save nothing, and even the two mirror roots
    // disappear.
    EXPECT_EQ(show(files::account_data_purge(app(), "u3", "sign-out", false, std::vector<std::string>{"w-keep"},
                                             std::vector<std::string>{"s-keep"}, true)),
              "= null");
    EXPECT_FALSE(fs::exists(b / "workspace-mirror"));
    EXPECT_FALSE(fs::exists(b / "scope-mirror"));

    fs::path c = account("u4");
    seed(c);
    // The first name has a separator. The second is made only of a letter that w-keep also uses,
    // so its 129 characters are what gets it refused.
    for (const std::string& bad : {std::string("a/b"), std::string(129, 'w')})
        EXPECT_EQ(show(files::account_data_purge(app(), "u4", std::nullopt, true, std::vector<std::string>{bad},
                                                 std::nullopt, true)),
                  "! refusing to keep a non-workspace-id mirror folder: \"" + bad + "\"");
    // w-drop is on no list and would have gone, so its presence shows that the names are checked
    // before anything is deleted.
    EXPECT_TRUE(fs::exists(c / "workspace-mirror" / "w-drop")) << "a refused keep list touches nothing";
    EXPECT_TRUE(fs::exists(c / "team-drive" / "x"));
}

TEST_F(FilesTest, PurgeStopsTheDriveAndClearsItsCachesFirst) {
    // The test and the app share this object, so the calls can be read after the purge. When
    // manage() reports false, the host inside the state already registered is swapped instead.
    auto drive = std::make_shared<RecordingDrive>();
    // The shell registers the real drive host; the recording one takes its place.
    if (!shell.app().manage(files::TeamDriveHostRef{drive})) shell.app().try_state<files::TeamDriveHostRef>()->host = drive;
    fs::path cache = shell.app().paths().app_cache;
    // Only the thumbnail cache is created, so the first purge meets one cache that exists and one
    // that does not.
    write_file(cache / "team-drive-thumbs" / "t.png");
    fs::path a = account("u5");
    write_file(a / "notes.txt");
    LogLines log;

    EXPECT_EQ(show(files::account_data_purge(app(), "u5", "switch", false, std::nullopt, std::nullopt, true)), "= null");
    // The whole list is compared, so both the order and the absence of extra steps count.
    EXPECT_EQ(drive->calls, (std::vector<std::string>{"stop_all", "clear team-drive-thumbs", "clear team-drive-preview",
                                                      "remove_folders, account files there: yes", "clear_sidebar"}));
    EXPECT_FALSE(fs::exists(cache / "team-drive-thumbs"));
    EXPECT_FALSE(fs::exists(a / "notes.txt"));
    auto lines = log.lines();
    // An unfinished folder is only logged; the purge above still answered null.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "sign-out: Drive folders removed from this device: Removed { folders: 1, files_deleted: 2, "
                        "files_kept: 0, unfinished: [\"team-a\"] }"),
              lines.end());

    // Emptied so that the second purge is judged by its own calls.
    drive->calls.clear();
    EXPECT_EQ(show(files::account_data_purge(app(), "u5", "switch", false, std::nullopt, std::nullopt, false)), "= null");
    EXPECT_EQ(drive->calls, (std::vector<std::string>{"stop_all", "clear team-drive-thumbs", "clear team-drive-preview"}))
        << "drive folders stay unless histories are removed; missing caches are no failure";
}

TEST_F(FilesTest, LocalHistoriesListRealRepositoriesSorted) {
    // An account without a folder gives two empty lists and no error.
    EXPECT_EQ(show(files::account_local_histories(app(), "nobody-yet")), R"(= {"workspaces":[],"scopes":[]})");
    fs::path a = account("u6");
    make_repo(a / "workspace-mirror" / "b");
    make_repo(a / "workspace-mirror" / "a");
    // Here .git is a plain file, which does not make the folder a repository.
    write_file(a / "workspace-mirror" / "git-file" / ".git");
    fs::create_directories(a / "workspace-mirror" / "git-link");
    // A .git that links to a real one does not count either, although a check that follows links
    // would accept it.
    fs::create_directory_symlink(a / "workspace-mirror" / "a" / ".git", a / "workspace-mirror" / "git-link" / ".git");
    // The mirror folder itself is a link; listing it would show repository a twice under two
    // names.
    fs::create_directory_symlink(a / "workspace-mirror" / "a", a / "workspace-mirror" / "linked");
    make_repo(a / "scope-mirror" / "team_1");
    auto answer = shell.invoke("account_local_histories", {{"userId", "u6"}});
    EXPECT_TRUE(answer.ok);
    // Compared as text, so the order of the keys matters as well as the sorted names.
    EXPECT_EQ(answer.value.dump(), R"({"workspaces":["a","b"],"scopes":["team_1"]})");
}

// ---- delete_extension_bundle ---------------------------------------------------------

TEST_F(FilesTest, DeletingABundleRemovesEveryVersionAndTheAccountsData) {
    // Bundles lie in one folder shared by the accounts, as slug/version/main.js, while an
    // extension's stored data lies inside the account folder. One delete call has to clear both
    // places.
    fs::path bundles = data() / "extensions";
    write_file(bundles / "tm" / "1.0.0" / "main.js");
    write_file(bundles / "tm" / "1.1.0" / "main.js");
    write_file(account() / "extensions" / "tm" / "storage.json");
    EXPECT_EQ(show(files::delete_extension_bundle(app(), "tm")), "= null");
    EXPECT_FALSE(fs::exists(bundles / "tm"));
    EXPECT_FALSE(fs::exists(account() / "extensions" / "tm"));

    // No bundle was ever stored for this slug, and the account's data must go all the same.
    write_file(account() / "extensions" / "never" / "storage.json");
    EXPECT_EQ(show(files::delete_extension_bundle(app(), "never")), "= null");
    EXPECT_FALSE(fs::exists(account() / "extensions" / "never"));

    write_file(bundles / "b" / "1.0.0" / "main.js");
    write_file(account() / "extensions" / "b" / "storage.json");
    // For the bundle the slug is cut to its last part, so "a/b" removes bundle b. The data folder
    // takes the slug whole or not at all, so the data of b stays.
    EXPECT_EQ(show(files::delete_extension_bundle(app(), "a/b")), "= null");
    EXPECT_FALSE(fs::exists(bundles / "b"));
    EXPECT_TRUE(fs::exists(account() / "extensions" / "b" / "storage.json")) << "a/b is no data-folder slug";

    // None of these has a usable last part, so nothing is left to name a folder.
    for (const char* slug : {"..", "", "/"})
        EXPECT_EQ(show(files::delete_extension_bundle(app(), slug)), "! Invalid extension slug") << slug;
}

TEST_F(FilesTest, DeletingABundleStaysInsideTheBundlesFolder) {
    fs::path bundles = data() / "extensions";
    write_file(home() / "precious" / "keep.txt");
    write_file(bundles / "other" / "1.0.0" / "main.js");
    fs::create_directories(bundles);
    fs::create_directory_symlink(home() / "precious", bundles / "evil");
    // This link leads back to the bundles folder itself. Following it would delete every bundle,
    // so the resolved path must lie below that folder and not merely equal it.
    fs::create_directory_symlink(bundles, bundles / "all");
    EXPECT_EQ(show(files::delete_extension_bundle(app(), "evil")), "! Path is outside the allowed extensions directory");
    EXPECT_EQ(show(files::delete_extension_bundle(app(), "all")), "! Path is outside the allowed extensions directory");
    EXPECT_TRUE(fs::exists(home() / "precious" / "keep.txt"));
    EXPECT_TRUE(fs::exists(bundles / "other" / "1.0.0" / "main.js"));
    // The link exists but its target does not, so resolving it fails with an error, unlike a slug
    // with no entry at all, which succeeds in the test above.
    fs::create_symlink(bundles / "gone", bundles / "dangling");
    EXPECT_EQ(show(files::delete_extension_bundle(app(), "dangling")),
              "! Invalid extension bundle path: No such file or directory");
}
