// The preview and thumbnail commands through the headless shell's dispatcher:
// synced copies served in place, decrypted downloads from the stand-in team
// storage into the private cache, and every refusal before anything runs.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fs_guard/run_as_nobody.hpp"
#include "standins/team_storage/standin.hpp"
#include "support/headless_app.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "team_drive/host/host.hpp"
#include "team_drive/preview/preview.hpp"
#include "team_drive/preview/preview_protocol.hpp"

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;
using Answer = framework::headless::Answer;

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// data is written out before the caller goes on. The parent folder has to exist.
void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
// An unexpected success yields a marked text with its value, so a comparison with an error string
// fails and shows what came back. A refusal carries its message as a JSON string.
std::string error_of(const Answer& a) { return a.ok ? "<ok: " + a.value.dump() + ">" : a.value.get<std::string>(); }
// Masks with perms::all, so only the read, write and execute bits are compared and the set-id and
// sticky bits are left out.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class PreviewCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { storage_ = std::make_unique<TeamStorageStandIn>(); }
    static void TearDownTestSuite() { storage_.reset(); }

    void SetUp() override {
        storage_->reset();
        storage_->token("tok-alice", "alice");
        storage_->team("team-1", {"alice"});
        app_ = std::make_unique<HeadlessApp>();
        char tmpl[] = "/tmp/quorvy-preview-cmd-XXXXXX";
        work_ = ::mkdtemp(tmpl);
        auto* engine = app_->app().try_state<sync::engine::EngineState>();
        // A fatal failure in SetUp also keeps the test body from running, so tests can rely on the
        // engine being there.
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->set_auth(
            sync::engine::AuthCfg{common::SecretBytes("tok-alice"), storage_->base(), "client-1", "alice"}));
        // The account's own apply runs before a case writes drive settings:
        // running after, it would adopt the case's root and save the file anew.
        auto* host = team_drive::host::find(app_->app());
        ASSERT_NE(host, nullptr);
        host->settle();
    }
    void TearDown() override {
        // The app goes first, so the work folder is not deleted beneath a running one.
        app_.reset();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    Answer call(const std::string& cmd, Json args) { return app_->invoke(cmd, std::move(args)); }

    // The drive settings file of the open account with one team entry.
    void drive_settings(const std::string& team, bool enabled, const fs::path& root) {
        auto dir = sync::account_dir(app_->app());
        ASSERT_TRUE(dir) << dir.error();
        fs::create_directories(*dir / "team-drive");
        // The team id is the key of the entry. The whole file is written anew on each call, so a
        // second call with another flag replaces the first instead of adding to it.
        Json s = {{"version", 0}, {"teams", {{team, {{"teamName", "T"}, {"enabled", enabled}, {"root", root.string()}}}}}};
        write_file(*dir / "team-drive" / "settings.json", s.dump());
    }

    // Returns the version id that a preview request needs. It uses EXPECT because ASSERT returns
    // without a value and so works only in void functions.
    std::string upload(const std::string& name, const std::string& data) {
        write_file(work_ / name, data);
        auto a = call("team_files_upload",
                      {{"transferId", "up"}, {"teamId", "team-1"}, {"path", (work_ / name).string()}, {"name", name}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value.value("versionId", "");
    }

    fs::path preview_cache() const { return app_->app().paths().app_cache / "team-drive-preview"; }
    // A folder that does not exist sets ec and ends the loop at once, so the count is 0 both
    // before the cache is created and when it is empty.
    std::size_t cached_files() const {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(preview_cache(), ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
    // Asks the protocol handler directly, with no web view involved. The label is "main" because
    // other views get a 404 even for a valid token.
    static framework::SchemeResponse fetch(const std::string& token) {
        framework::SchemeRequest r;
        r.url = "drive-preview://localhost/" + token;
        r.webview_label = "main";
        return team_drive::preview_protocol::respond(r);
    }

    static inline std::unique_ptr<TeamStorageStandIn> storage_;
    std::unique_ptr<HeadlessApp> app_;
    fs::path work_;
};

TEST_F(PreviewCommands, ServesTheSyncedCopyInPlace) {
    const auto root = work_ / "drive";
    fs::create_directories(root / "docs");
    write_file(root / "docs" / "Report.PDF", "%PDF-1.4 synced");
    drive_settings("team-1", true, root);
    // Clears the record of earlier requests, so that the check for object_get below concerns this
    // preview alone.
    storage_->clear_journal();
    auto a = call("team_drive_preview_open", {{"transferId", "p1"}, {"teamId", "team-1"}, {"versionId", "v1"},
                                              {"name", "Report.PDF"}, {"relPath", "docs/Report.PDF"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // Comparing the dumped text allows these two fields and no others. The token is copied from
    // the answer since it is not known beforehand, and the upper-case extension still has to give
    // the PDF type.
    EXPECT_EQ(a.value.dump(), Json({{"token", a.value["token"]}, {"mime", "application/pdf"}}).dump());
    // With no object fetched from storage, the bytes read below can only have come from the drive
    // folder.
    EXPECT_TRUE(storage_->requests("object_get").empty());
    EXPECT_EQ(fetch(a.value["token"]).body, "%PDF-1.4 synced");
    EXPECT_EQ(cached_files(), 0u);
    EXPECT_EQ(call("team_drive_preview_close", {{"token", a.value["token"]}}).value, Json(true));
    EXPECT_TRUE(fs::exists(root / "docs" / "Report.PDF")) << "a synced file is never deleted";
    // The first close dropped the token, so closing again answers false and is not an error.
    EXPECT_EQ(call("team_drive_preview_close", {{"token", a.value["token"]}}).value, Json(false));
    // A token of 31 characters is too short, and the next one has the right length but ends in a
    // letter that is not a hex digit. Both get the same false as an unknown token.
    EXPECT_EQ(call("team_drive_preview_close", {{"token", std::string(31, 'a')}}).value, Json(false));
    EXPECT_EQ(call("team_drive_preview_close", {{"token", std::string(31, 'a') + "z"}}).value, Json(false));

    // A synced copy above 2 GiB fails without "size".
    fs::resize_file(root / "docs" / "Report.PDF", team_drive::preview::kMaxPreviewBytes + 1);
    // The request gives no size, so the limit has to be applied to the file on disk, which is now
    // one byte over it.
    EXPECT_EQ(error_of(call("team_drive_preview_open", {{"transferId", "p2"}, {"teamId", "team-1"}, {"versionId", "v1"},
                                                        {"name", "Report.PDF"}, {"relPath", "docs/Report.PDF"}})),
              "preview_too_large: download it instead");
}

// Lets the unprivileged user enter each folder from the given one up to top.
void enterable_up_to(fs::path p, const fs::path& top) {
    // Starts with the given path itself, which may be a file, and climbs one folder at a time.
    for (;; p = p.parent_path()) {
        struct stat st {};
        // The mask drops the file type from st_mode and keeps the permission bits; read and enter
        // for others are then added, so 0700 becomes 0705.
        if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IROTH | S_IXOTH);
        // The top folder is changed too before the loop ends. The second test ends it at the file
        // system root, whose parent is itself, should top not lie on the way.
        if (p == top || p == p.parent_path()) return;
    }
}

// A synced file, or the drive root, the user may not read: the file still
// resolves (a preview registers; its bytes answer 404), and an unreadable
// root has no synced copy to show, so the preview downloads; neither is a
// swapped root.
TEST_F(PreviewCommands, AnUnreadableFileOrRootIsNotASwappedRoot) {
    const auto root = work_ / "drive";
    fs::create_directories(root);
    write_file(root / "locked.pdf", "%PDF-1.4 locked");
    drive_settings("team-1", true, root);
    auto dir = sync::account_dir(app_->app());
    ASSERT_TRUE(dir) << dir.error();
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // The other user must be able to reach the settings file as well as the drive, or the lookup
    // would stop before it got to the file under test.
    enterable_up_to(*dir / "team-drive" / "settings.json", home);
    enterable_up_to(root, work_);
    // Turns the outcome into one word: a refusal with its error, no synced copy, a copy over the
    // size limit, or a usable one. The refusal has to be ruled out before the inner value is
    // looked at.
    const auto synced = [&] {
        return run_as_nobody([&] {
            auto file = team_drive::preview::synced_copy(app_->app(), "team-1", "locked.pdf");
            if (!file) return "refused " + file.error();
            if (!*file) return std::string("none");
            return std::string(team_drive::preview::too_large(**file) ? "too large" : "found");
        });
    };
    ::chmod((root / "locked.pdf").c_str(), 0);
    // Mode 0 forbids reading the file, but finding it needs only access to its folders.
    EXPECT_EQ(synced(), "found");
    ::chmod((root / "locked.pdf").c_str(), 0644);
    ::chmod(root.c_str(), 0);
    // Now the root itself cannot be entered. The answer must be "none", which leads to a download,
    // and not a refusal.
    EXPECT_EQ(synced(), "none");
    ::chmod(root.c_str(), 0755);
}

TEST_F(PreviewCommands, DownloadsIntoThePrivateCacheWhenThereIsNoSyncedCopy) {
    // Differs from the text in the old folder, so the body shows which of the two was served.
    const std::string data(5000, 'v');
    const std::string version = upload("clip.webm", data);
    const auto root = work_ / "old";
    fs::create_directories(root);
    write_file(root / "clip.webm", "old synced bytes");
    // A disabled drive downloads even though its old folder holds the file;
    // so do unsafe or missing relative paths.
    drive_settings("team-1", false, root);
    std::vector<std::string> tokens;
    // The first path is valid and names a real file, the second climbs out with ".." and comes
    // back to that same file, and the third stands for a request without a path.
    for (const Json& rel : {Json("clip.webm"), Json("../old/clip.webm"), Json(nullptr)}) {
        // The size is exactly the limit, which is still accepted; one byte more is refused in the
        // test of refusals.
        Json args = {{"transferId", "p"}, {"teamId", "team-1"}, {"versionId", version}, {"name", "clip.webm"},
                     {"size", team_drive::preview::kMaxPreviewBytes}};
        if (!rel.is_null()) args["relPath"] = rel;
        auto a = call("team_drive_preview_open", args);
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value["mime"], "video/webm");
        EXPECT_EQ(fetch(a.value["token"]).body, data);
        tokens.push_back(a.value["token"]);
    }
    // Three previews of one version make three files, so closing one cannot take the bytes away
    // from another.
    EXPECT_EQ(cached_files(), 3u);
    EXPECT_EQ(mode_of(preview_cache()), fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(preview_cache())) {
        EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(entry.path().extension(), ".webm");
        // The file name must not contain the token, so a listing of the cache does not reveal what
        // is needed to fetch a preview.
        for (const auto& t : tokens) EXPECT_EQ(entry.path().string().find(t), std::string::npos);
    }
    // Closing deletes the decrypted copy.
    EXPECT_EQ(call("team_drive_preview_close", {{"token", tokens[0]}}).value, Json(true));
    EXPECT_EQ(cached_files(), 2u);

    // A failed download returns the transfer's refusal and leaves no file.
    auto failed = call("team_drive_preview_open",
                       {{"transferId", "p"}, {"teamId", "team-1"}, {"versionId", "nope"}, {"name", "x.mp4"}});
    EXPECT_FALSE(failed.ok);
    // Checks just the shape "code: text", as the wording belongs to the transfer.
    EXPECT_NE(error_of(failed).find(": "), std::string::npos) << error_of(failed);
    EXPECT_EQ(cached_files(), 2u);
    // Start-up's wipe.
    EXPECT_TRUE(team_drive::preview::clear_cache(preview_cache()));
    // This token was never closed. Wiping the cache also empties the registry, so it is unknown
    // now.
    EXPECT_EQ(fetch(tokens[1]).status, 404);
}

TEST_F(PreviewCommands, RefusesBeforeAnythingRuns) {
    storage_->clear_journal();
    // Starts from arguments that are valid and overrides or adds the given ones, so that a case
    // has a single reason to be refused.
    auto open = [&](Json changes) {
        Json args = {{"transferId", "p"}, {"teamId", "team-1"}, {"versionId", "v1"}, {"name", "a.mp4"}};
        for (auto it = changes.begin(); it != changes.end(); ++it) args[it.key()] = it.value();
        return error_of(call("team_drive_preview_open", args));
    };
    // An id may hold no slash, may not be empty and is refused at 65 characters. Only the last
    // extension counts, so "notes.tar.gz" is judged as "gz".
    const std::pair<Json, std::string> cases[] = {
        {{{"teamId", "a/b"}}, "invalid_id: bad id"},
        {{{"versionId", std::string(65, 'v')}}, "invalid_id: bad id"},
        {{{"teamId", ""}}, "invalid_id: bad id"},
        {{{"name", "notes.tar.gz"}}, "preview_unsupported: not a PDF or video"},
        {{{"name", "noext"}}, "preview_unsupported: not a PDF or video"},
        {{{"size", team_drive::preview::kMaxPreviewBytes + 1}}, "preview_too_large: download it instead"},
        {{{"transferId", "bad id"}}, "invalid_transfer_id"},
    };
    for (const auto& [changes, error] : cases) EXPECT_EQ(open(changes), error) << changes.dump();
    EXPECT_TRUE(storage_->requests("object_get").empty());
    EXPECT_EQ(cached_files(), 0u);
    // Signing out comes last because the cases above need an open account. The arguments that
    // follow are valid, which leaves the missing sign-in as the cause.
    ASSERT_TRUE(app_->app().try_state<sync::engine::EngineState>()->set_auth(std::nullopt));
    EXPECT_EQ(open(Json::object()), "not_signed_in: sign in to use team files");
}

TEST_F(PreviewCommands, ThumbnailsOnlyOfAnEnabledDrive) {
    const auto root = work_ / "drive";
    fs::create_directories(root);
    // Needs ImageMagick's convert on the machine; without it the test stops here.
    ASSERT_EQ(std::system(("convert -size 512x256 xc:teal '" + (root / "p.png").string() + "'").c_str()), 0);
    auto thumb = [&](const std::string& team) {
        return call("team_drive_thumbnail", {{"teamId", team}, {"relPath", "p.png"}});
    };
    EXPECT_EQ(error_of(thumb("a/b")), "invalid_team_id");
    // A malformed team id is an error, but a drive that is not set up or is turned off answers
    // null.
    EXPECT_EQ(thumb("team-1").value, Json(nullptr)) << "no settings";
    drive_settings("team-1", false, root);
    EXPECT_EQ(thumb("team-1").value, Json(nullptr)) << "disabled";
    drive_settings("team-1", true, root);
    const auto a = thumb("team-1");
    // Both conditions are checked in a fatal assertion because the line below reads the value as a
    // string and would throw on null.
    ASSERT_TRUE(a.ok && a.value.is_string()) << a.value.dump();
    EXPECT_TRUE(a.value.get<std::string>().starts_with("data:image/png;base64,"));
    // The settings hold an entry for team-1 alone, so another team has no drive to take the
    // picture from.
    EXPECT_EQ(thumb("team-2").value, Json(nullptr));
}

}  // namespace
}  // namespace quorvy::testing
