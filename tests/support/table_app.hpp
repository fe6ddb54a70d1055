/*
 * Builds an application around a command table that the caller fills, runs its event loop on a
 * second thread, and lets the test's thread send commands and wait for their answers. The invoke
 * handler shares ownership of the table, so the table lives as long as the handler does. The
 * constructor returns after the backend reports ready, and the destructor ends the loop before the
 * members go away.
 */
#pragma once
// One module's commands behind a headless application whose event loop runs
// on a thread of its own; the commands answer straight from their table.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "command/command_table.hpp"
#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"

namespace quorvy::testing {

class TableApp {
public:
    TableApp(const std::string& product, const std::function<void(command::CommandTable&)>& register_commands) {
        auto table = std::make_shared<command::CommandTable>();
        register_commands(*table);
        framework::Builder builder;
        builder.invoke_handler(
            [table](framework::AppHandle& app, framework::InvokeRequest& req, const framework::Resolver& res) {
                command::Call call(app, req);
                auto answer = (*table->handler(req.cmd))(call);
                if (answer)
                    res.resolve(*answer);
                else
                    res.reject(common::json::Json(answer.error()));
                return true;
            });
        framework::Context context;
        context.config.product_name = product;
        context.config.version = "0.0.1";
        context.config.identifier = "com.quorvy.test." + product;
        auto backend = std::make_unique<framework::headless::HeadlessBackend>();
        // Taken before the unique_ptr moves into build(), which leaves `backend` null; headless_
        // does not own what it points to.
        headless_ = backend.get();
        auto built = builder.build(std::move(context), std::move(backend));
        if (!built) throw std::runtime_error(built.error());
        app_ = std::move(*built);
        // The thread captures `this`, so the object must stay where it is; the deleted copy
        // operations also rule out implicit moves.
        loop_ = std::thread([this] { app_->run(); });
        headless_->wait_ready();
    }
    ~TableApp() {
        // run() has to return before join() can, and destroying a thread that is still joinable
        // would end the program.
        app_->exit(0);
        loop_.join();
    }
    TableApp(const TableApp&) = delete;
    TableApp& operator=(const TableApp&) = delete;

    framework::App& app() { return *app_; }
    framework::headless::HeadlessBackend& headless() { return *headless_; }
    framework::headless::Answer invoke(const std::string& cmd, common::json::Json args) {
        return headless_->invoke(*app_, cmd, std::move(args)).get();
    }

private:
    framework::headless::HeadlessBackend* headless_ = nullptr;
    std::unique_ptr<framework::App> app_;
    std::thread loop_;
};

}  // namespace quorvy::testing
