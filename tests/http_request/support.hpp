/*
 * Copies the command table, registers the HTTP request commands on the copy, and returns a builder
 * whose invokes go through a dispatcher over it.
 */
#pragma once
// The shell on the headless backend with the request engine's commands bound.
#include <memory>

#include "http_request/http_request.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"
#include "support/headless_app.hpp"

namespace quorvy::testing {

inline framework::Builder http_request_builder(const std::vector<std::string>& args) {
    auto b = lib::make_builder(args);
    auto table = std::make_shared<command::CommandTable>(*lib::make_command_table());
    http_request::register_commands(*table);
    auto dispatcher = std::make_shared<lib::Dispatcher>(table);
    // The handler captures the shared pointer by value, so the dispatcher lives on after this
    // function returns.
    b.invoke_handler([dispatcher](framework::AppHandle& app, framework::InvokeRequest& r,
                                  const framework::Resolver& res) { return (*dispatcher)(app, r, res); });
    return b;
}

}  // namespace quorvy::testing
