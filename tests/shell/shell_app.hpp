#pragma once
// The program's builder on the headless backend, with the loop on a thread of
// its own and its exit code kept, under a throwaway HOME.
#include <future>
#include <thread>

#include "framework/headless/headless_backend.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "support/headless_app.hpp"

namespace quorvy::testing {

class ShellApp {
public:
    explicit ShellApp(bool tray_available = true) {
        auto backend = std::make_unique<framework::headless::HeadlessBackend>();
        backend->set_tray_available(tray_available);
        backend_ = backend.get();
        auto built = lib::make_builder({}).build(lib::generate_context(lib::embedded_assets()), std::move(backend));
        if (!built) throw std::runtime_error(built.error());
        app_ = std::move(*built);
        exit_code_ = std::async(std::launch::async, [this] { return app_->run(lib::handle_run_event); });
        backend_->wait_ready();
    }
    ~ShellApp() {
        app_->exit(0);
        exit_code_.wait();
    }
    framework::App& app() { return *app_; }
    framework::headless::HeadlessBackend& backend() { return *backend_; }
    // The loop's exit code once it has ended, or nothing after the timeout.
    std::optional<int> exit_code(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (exit_code_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return exit_code_.get();
    }
    // Lets queued work on the event loop run.
    void settle() { app_->run_on_main_sync([] {}); }

private:
    TempHome home_;
    framework::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
    std::shared_future<int> exit_code_;
};

}  // namespace quorvy::testing
