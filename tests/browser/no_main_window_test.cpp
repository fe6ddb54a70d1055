// Without a main window there is nowhere to put a user tab: creating one,
// directly or through browser_show, fails with "main window not found".
#include <gtest/gtest.h>

#include <thread>

#include "browser/browser.hpp"
#include "browser/tabs.hpp"
#include "command/command_table.hpp"
#include "framework/framework.hpp"
#include "support/table_app.hpp"

namespace fw = quorvy::framework;
namespace browser = quorvy::browser;
using json = quorvy::common::json::Json;

TEST(NoMainWindow, CreatingAUserTabFails) {
    quorvy::testing::TableApp host("NoMain",
                                   [](quorvy::command::CommandTable& table) { browser::register_commands(table); });
    auto& app = host.app();

    auto made = browser::create(app, "1", *browser::url::parse("about:blank"), {0, 0, 10, 10});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "main window not found");
    auto shown = host.invoke("browser_show", {{"bounds", {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}}});
    EXPECT_FALSE(shown.ok);
    EXPECT_EQ(shown.value, "main window not found");
}
