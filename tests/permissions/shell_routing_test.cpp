// The program's own builder routes "plugin:" calls through the permission
// table of its context, and the workspace scope is the file plug-in's.
#include <gtest/gtest.h>

#include <fstream>

#include "framework/permissions/fs_scope.hpp"
#include "support/headless_app.hpp"

namespace fw = quorvy::framework;
using json = quorvy::common::json::Json;

TEST(ShellRouting, PluginCallsMeetTheGrant) {
    quorvy::testing::HeadlessApp app;
    EXPECT_EQ(app.invoke("plugin:app|version").value, "1.1.9");
    EXPECT_EQ(app.invoke("plugin:window|hide").value, "Command plugin:window|hide not allowed by ACL");
    fw::headless::CallOrigin preview{"preview-1", "preview-1", std::string(fw::kAppOrigin), true};
    EXPECT_EQ(app.invoke("plugin:app|version", json::object(), preview).value,
              "Command plugin:app|version not allowed by ACL");

    // A folder added to the run-time scope (as workspace registration does)
    // opens it to the file commands.
    const auto dir = std::filesystem::path(std::getenv("HOME")) / "projects/api";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "notes.md") << "# notes";
    EXPECT_FALSE(app.invoke("plugin:fs|read_text_file", {{"path", (dir / "notes.md").string()}}).ok);
    auto* scope = app.app().try_state<quorvy::fs_scope::RuntimeScope>();
    ASSERT_TRUE(scope);
    ASSERT_TRUE(scope->allow_directory(dir, true));
    EXPECT_EQ(app.invoke("plugin:fs|read_text_file", {{"path", (dir / "notes.md").string()}}).value, "# notes");
}
