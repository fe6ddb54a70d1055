#pragma once
// The whole application on the GTK backend, for a program that drives it:
// each command is offered first to the program's own handler (true: it
// answered), then to the application's command table.
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"

namespace quorvy::testing {

using OwnCommands = std::function<bool(framework::AppHandle&, framework::InvokeRequest&, const framework::Resolver&)>;

// Null, said on standard error, when it cannot be built.
inline std::unique_ptr<framework::App> build_gtk_app(OwnCommands own) {
    auto builder = lib::make_builder({});
    auto dispatcher = std::make_shared<lib::Dispatcher>(lib::make_command_table());
    builder.invoke_handler([own = std::move(own), dispatcher](framework::AppHandle& app, framework::InvokeRequest& req,
                                                              const framework::Resolver& res) {
        return own(app, req, res) || (*dispatcher)(app, req, res);
    });
    auto context = lib::create_context_or_exit([] { return lib::generate_context(lib::embedded_assets()); });
    auto built = builder.build(std::move(context), std::make_unique<framework::gtk::GtkBackend>());
    if (!built) {
        std::fprintf(stderr, "building the application failed: %s\n", built.error().c_str());
        return nullptr;
    }
    return std::move(*built);
}

}  // namespace quorvy::testing
