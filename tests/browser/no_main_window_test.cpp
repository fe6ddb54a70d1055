// Without a main window there is nowhere to put a user tab: creating one,
// directly or through browser_show, fails with "main window not found".
#include <gtest/gtest.h>

#include <thread>

#include "browser/browser.hpp"
#include "browser/tabs.hpp"
#include "command/command_table.hpp"
#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"

namespace fw = quorvy::framework;
namespace browser = quorvy::browser;
using json = quorvy::common::json::Json;

TEST(NoMainWindow, CreatingAUserTabFails) {
    auto table = std::make_shared<quorvy::command::CommandTable>();
    browser::register_commands(*table);
    fw::Builder builder;
    builder.invoke_handler([table](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        quorvy::command::Call call(app, req);
        auto answer = (*table->handler(req.cmd))(call);
        if (answer)
            res.resolve(*answer);
        else
            res.reject(json(answer.error()));
        return true;
    });
    fw::Context context;
    context.config.product_name = "NoMain";
    context.config.version = "0.0.1";
    context.config.identifier = "com.quorvy.nomain";
    auto backend = std::make_unique<fw::headless::HeadlessBackend>();
    auto* headless = backend.get();
    auto built = builder.build(std::move(context), std::move(backend));
    ASSERT_TRUE(built) << built.error();
    auto app = std::move(*built);
    std::thread loop([&] { app->run(); });
    headless->wait_ready();

    auto made = browser::create(*app, "1", *browser::url::parse("about:blank"), {0, 0, 10, 10});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "main window not found");
    auto shown = headless->invoke(*app, "browser_show", {{"bounds", {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}}}).get();
    EXPECT_FALSE(shown.ok);
    EXPECT_EQ(shown.value, "main window not found");

    app->exit(0);
    loop.join();
}
