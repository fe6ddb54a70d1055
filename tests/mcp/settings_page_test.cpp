// The settings page's commands in the real shell on the headless backend,
// whose native dialogs answer as dismissed; the picked-folder step is driven
// directly. A registered stream in the state's hub shows what each command
// published.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "mcp/host/bridge_install.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/settings.hpp"
#include "mcp/host/settings_page.hpp"
#include "support/headless_app.hpp"

namespace {

namespace mcp = quorvy::mcp;
namespace subs = quorvy::mcp::subscriptions;
namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;

// Each test gets its own headless app with a hub placed in that app's state, so a command run
// through the shell publishes to the hub the test holds. Tests register a stream on it and read
// the pending bits in its slot.
class SettingsPage : public ::testing::Test {
protected:
    // The members are built before this body runs, so the app and its state exist when the state
    // is locked. The guard ends with the constructor, leaving the state unlocked for the commands.
    SettingsPage() {
        hub = subs::SubscriptionHub::create(subs::KEEPALIVE);
        auto locked = mcp::lock(*mcp::state_of(app.app()));
        (*locked)->subscriptions = hub;
    }
    // This body runs before any member is destroyed. Dropping the state's reference here leaves
    // the fixture's own as the one that hub releases, ahead of the app, since members go in
    // reverse order.
    ~SettingsPage() override {
        if (auto locked = mcp::lock(*mcp::state_of(app.app()))) (*locked)->subscriptions.reset();
    }
    // A failed command is recorded but does not stop the test, because a fatal assertion cannot be
    // used in a function that returns a value. The caller then goes on with the error value.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
        return answer.value;
    }
    fs::path settings_file() { return *mcp::settings::settings_path(app.app()); }

    quorvy::testing::HeadlessApp app;
    std::shared_ptr<subs::SubscriptionHub> hub;
};

TEST_F(SettingsPage, TheViewWithoutAFile) {
    Json view = ok("mcp_settings_get");
    // Reading the settings must answer with defaults and not create the file.
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(view["availableSurfaces"].dump(),
              R"(["documents","memory","boards","calendar","collections","terminal","graph","attachments","browser",)"
              R"("artifacts","drive","drive_trash","drive_share","schedules","agents","screen"])");
    // Fatal, because the first row is indexed below.
    ASSERT_EQ(view["tools"].size(), 115u);
    bool scopes_any = false;
    for (const auto& row : view["tools"]) scopes_any = scopes_any || (row["name"] == "scopes_list" && row["surface"] == "any");
    EXPECT_TRUE(scopes_any);
    EXPECT_EQ(view["tools"][0].size(), 5u);
    // The two long lists are checked above. Without them the rest can be compared as one string,
    // which also pins the order of the keys and catches any added field.
    view.erase("tools");
    view.erase("availableSurfaces");
    EXPECT_EQ(view.dump(),
              R"({"enabled":false,"port":8762,"hasToken":false,"tokenCreatedAt":null,"destructive":false,)"
              R"("capabilities":{},"attachmentFolders":[],"attachmentAnyFolder":true,"disabledTools":[],)"
              R"("screenDecided":false})");
}

TEST_F(SettingsPage, APatchPublishesTheToolsChangeOnlyWhenGrantsDiffer) {
    auto stream = hub->register_stream(true, true);
    ASSERT_TRUE(stream);
    (void)ok("mcp_generate_token");
    struct Case {
        std::string what;
        Json patch;
        bool published;
    };
    // The cases build on each other's saved settings, so their order matters. Boards is granted
    // once, then sent again with no difference. The later empty capabilities leave it granted,
    // which is why the revoke still counts as a change.
    const std::vector<Case> cases = {
        {"port only", {{"port", 9100}}, false},
        {"enabled only", {{"enabled", true}}, false},
        {"grant a surface", {{"capabilities", {{"boards", {{"read", true}, {"write", false}}}}}}, true},
        {"the same grant again", {{"capabilities", {{"boards", {{"read", true}, {"write", false}}}}}}, false},
        {"nothing", Json::object(), false},
        {"destructive", {{"destructive", true}}, true},
        {"disable a tool", {{"disabledTools", {"board_read"}}}, true},
        {"unknown tool name", {{"disabledTools", {"board_read", "no_such_tool"}}}, false},
        {"re-enable", {{"disabledTools", Json::array()}}, true},
        {"surfaces left out stay", {{"capabilities", Json::object()}}, false},
        {"revoke", {{"capabilities", {{"boards", {{"read", false}, {"write", false}}}}}}, true},
        {"port refused", {{"port", 80}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json view = ok("mcp_settings_set", {{"patch", c.patch}});
        // The exchange reads the bits and clears them, so each case sees only its own. Nothing
        // clears them after the token is generated, so the first case also shows that this step
        // publishes no tools change.
        EXPECT_EQ(stream->slot().pending.exchange(0), c.published ? subs::PENDING_TOOLS : 0);
        EXPECT_TRUE(view["hasToken"].get<bool>());
        EXPECT_FALSE(view.contains("tokenHash"));
    }
    const Json saved = ok("mcp_settings_get");
    // Still 9100: the refused port 80 did not replace the value saved by the first case.
    EXPECT_EQ(saved["port"], 9100);
    EXPECT_EQ(saved["enabled"], true);
    EXPECT_EQ(saved["destructive"], true);

    // A port given as a string fails the whole command, unlike port 80 above, which still answers
    // with a view.
    auto refused = app.invoke("mcp_settings_set", {{"patch", {{"port", "9000"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("mcp_settings_set"), std::string::npos) << refused.value.dump();
}

TEST_F(SettingsPage, ASaveThatFailsAnswersItsErrorAndPublishesNothing) {
    auto stream = hub->register_stream(true, false);
    (void)ok("mcp_settings_set", {{"patch", {{"port", 9200}}}});
    // The file's place taken by a folder: the replacement cannot land.
    fs::remove(settings_file());
    // This makes both the folder at the settings path and a child in it, so the path holds a
    // folder that is not empty.
    fs::create_directories(settings_file() / "x");
    auto answer = app.invoke("mcp_settings_set", {{"patch", {{"destructive", true}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("mcp settings")) << answer.value.dump();
    // Turning destructive on would normally set the tools bit, so zero shows that nothing is
    // published before the save has succeeded.
    EXPECT_EQ(stream->slot().pending.load(), 0);
}

TEST_F(SettingsPage, ChangeReportsFromThePage) {
    auto stream = hub->register_stream(true, true);
    struct Case {
        std::string surface, origin;
        std::uint8_t pending;
    };
    // Origins page and ui set the bit of their surface, while mcp sets none. Surface names are
    // case-sensitive, and calendar sets no bit although it is an available surface.
    for (const auto& c : {Case{"documents", "page", subs::PENDING_DOCUMENTS}, Case{"boards", "ui", subs::PENDING_BOARDS},
                          Case{"documents", "mcp", 0}, Case{"Documents", "page", 0}, Case{"calendar", "page", 0}}) {
        SCOPED_TRACE(c.surface + "/" + c.origin);
        EXPECT_EQ(ok("mcp_notify_changed", {{"surface", c.surface}, {"origin", c.origin}}), nullptr);
        EXPECT_EQ(stream->slot().pending.exchange(0), c.pending);
    }
    // A stopped server: nothing to publish to, still null.
    hub->retire();
    EXPECT_EQ(ok("mcp_notify_changed", {{"surface", "documents"}, {"origin", "page"}}), nullptr);
}

TEST_F(SettingsPage, AttachmentFolders) {
    const fs::path home = app.app().paths().app_local_data.parent_path();
    fs::create_directories(home / "real");
    fs::create_symlink(home / "real", home / "link");
    // The error is read only when the check fails, since a passing expectation never evaluates its
    // message. A failed view then yields null, which matches no expected list.
    auto folders = [](const std::expected<Json, std::string>& view) {
        EXPECT_TRUE(view) << view.error();
        return view ? (*view)["attachmentFolders"] : Json();
    };
    // Resolved in full, because the home folder may itself lie behind a symbolic link.
    const std::string real = fs::canonical(home / "real").string();
    // Picking the link stores its target, so picking the target next finds it already there and
    // the list stays at one entry.
    EXPECT_EQ(folders(mcp::add_picked_attachment_folder(app.app(), home / "link")), Json::array({real}));
    EXPECT_EQ(folders(mcp::add_picked_attachment_folder(app.app(), home / "real")), Json::array({real}));
    // The picked folder is kept by device and inode, once.
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(mcp::settings::load(app.app()).attachment_roots,
              (std::vector<quorvy::fs_guard::StoredRoot>{{real, {st.st_dev, st.st_ino}}}));
    // Nothing picked, or nothing there: the settings as they are, no write.
    const auto written = fs::last_write_time(settings_file());
    EXPECT_EQ(folders(mcp::add_picked_attachment_folder(app.app(), std::nullopt)), Json::array({real}));
    EXPECT_EQ(folders(mcp::add_picked_attachment_folder(app.app(), home / "missing")), Json::array({real}));
    EXPECT_EQ(fs::last_write_time(settings_file()), written);
    // The picker of the headless backend is dismissed.
    EXPECT_EQ(ok("mcp_attachment_folder_add")["attachmentFolders"], Json::array({real}));

    // With the first folder in place, f2 to f17 would make seventeen. The limit is sixteen, so f16
    // is the last one kept and f17 is dropped.
    for (int i = 2; i <= 17; ++i) {
        fs::create_directories(home / ("f" + std::to_string(i)));
        (void)mcp::add_picked_attachment_folder(app.app(), home / ("f" + std::to_string(i)));
    }
    Json sixteen = ok("mcp_settings_get")["attachmentFolders"];
    ASSERT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(sixteen.back(), fs::canonical(home / "f16").string());

    // Removal compares the path as text: with a trailing slash it matches no entry and all sixteen
    // stay.
    EXPECT_EQ(ok("mcp_attachment_folder_remove", {{"folder", real + "/"}})["attachmentFolders"].size(), 16u);
    EXPECT_EQ(ok("mcp_attachment_folder_remove", {{"folder", real}})["attachmentFolders"][0],
              fs::canonical(home / "f2").string());
    const auto kept = mcp::settings::load(app.app());
    EXPECT_FALSE(kept.attachment_root(real));
    // Sixteen less the removed one. Had f17 left a stored root behind, there would be sixteen
    // here.
    EXPECT_EQ(kept.attachment_roots.size(), 15u) << "a sixteenth folder past the limit keeps no check either";
}

TEST_F(SettingsPage, TheAnyFolderSwitchAsksOnlyWhenTurnedOn) {
    // The switch starts on, so this is a real change, and it goes through even though dialogs
    // answer as dismissed.
    EXPECT_EQ(ok("mcp_attachment_any_folder_set", {{"enabled", false}})["attachmentAnyFolder"], false);
    // The warning is dismissed (Cancel): nothing changes, no error.
    EXPECT_EQ(ok("mcp_attachment_any_folder_set", {{"enabled", true}})["attachmentAnyFolder"], false);
    EXPECT_EQ(mcp::settings::load(app.app()).attachment_any_folder, false);
    // Called directly, past the command and its dismissed dialog, the switch does turn on.
    EXPECT_EQ((*mcp::set_any_folder(app.app(), true, true))["attachmentAnyFolder"], true);
}

TEST_F(SettingsPage, ActivityNewestFirst) {
    EXPECT_EQ(ok("mcp_activity"), Json::array());
    std::shared_ptr<mcp::activity::SharedActivity> log;
    {
        auto locked = mcp::lock(*mcp::state_of(app.app()));
        // The shared pointer is copied out so that the state's lock is released before the log's
        // own lock is taken.
        log = (*locked)->activity;
    }
    {
        // This scope ends before the command runs, since the command has to read the same log.
        auto rows = log->lock("activity");
        (*rows)->record("board_read", true, std::nullopt);
        (*rows)->record("document_delete", false, "destructive_disabled");
        (*rows)->record("scopes_list", true, std::nullopt);
    }
    Json rows = ok("mcp_activity");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["tool"], "scopes_list");
    EXPECT_EQ(rows[1]["reason"], "destructive_disabled");
    EXPECT_EQ(rows[2]["tool"], "board_read");
}

TEST_F(SettingsPage, BridgeCommandsOfADevelopmentBuild) {
    const fs::path dir = app.app().paths().app_local_data / "mcp-bridge";
    // A leftover staging folder, which asking for the status is expected to clear away. The bridge
    // folder existing without the bridge in it still counts as not installed.
    fs::create_directories(dir / ".staging");
    Json status = ok("mcp_bridge_status");
    EXPECT_EQ(status["state"], "not_installed");
    EXPECT_EQ(status["path"], (dir / "quorvy-mcp-bridge").string());
    EXPECT_EQ(status["installedVersion"], nullptr);
    EXPECT_FALSE(fs::exists(dir / ".staging"));
    // The refusal below holds only for a build with no digest to check against; the status checks
    // above have run in either case.
    if (mcp::bridge_install::expected_digest()) GTEST_SKIP() << "this build carries a bridge digest";
    auto install = app.invoke("mcp_bridge_install");
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.value, "bridge_cannot_verify");
}

}  // namespace
