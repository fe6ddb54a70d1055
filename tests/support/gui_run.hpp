#pragma once
// The GUI tests' shared start-up: build the application on the GTK backend,
// run the GoogleTest cases on a driver thread once the page is up, while the
// real main loop runs on the main thread, then tear down.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace quorvy::testing {

struct GuiRun {
    // Waits on the driver thread until the page is ready; false fails the run.
    std::function<bool()> ready;
    // Printed when ready() gave up.
    std::string not_ready = "the page never came up";
    // Ends the main loop after the cases ran; the default exits with 0.
    std::function<void(framework::App&)> finish;
    framework::App::RunEventHandler on_run_event;
};

// Builds and runs the application; *app_out points at it while it runs.
// Answers the process's exit code: 0 only when the cases passed and the main
// loop ended with 0.
inline int run_gui_tests(framework::Builder& builder, framework::Context context, framework::App*& app_out,
                         GuiRun run) {
    auto built = builder.build(std::move(context), std::make_unique<framework::gtk::GtkBackend>());
    if (!built) {
        std::fprintf(stderr, "building the application failed: %s\n", built.error().c_str());
        return 1;
    }
    auto app = std::move(*built);
    app_out = app.get();
    int tests_rc = 1;
    std::thread driver([&] {
        if (run.ready && !run.ready())
            std::fprintf(stderr, "%s\n", run.not_ready.c_str());
        else
            tests_rc = RUN_ALL_TESTS();
        if (run.finish)
            run.finish(*app);
        else
            app->exit(0);
    });
    const int app_rc = app->run(run.on_run_event);
    driver.join();
    app.reset();
    app_out = nullptr;
    return tests_rc != 0 || app_rc != 0 ? 1 : 0;
}

}  // namespace quorvy::testing
