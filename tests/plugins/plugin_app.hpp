/*
 * Builds an application with the plug-in commands in the constructor, runs its event loop on a
 * separate thread and lets a test send commands from its own. The constructor returns only once
 * the backend is ready, so a test can invoke at once, and each invoke blocks until its answer is
 * there. One mutex guards the recorded events and the stopped flag. The destructor ends the loop,
 * joins the thread and only then frees the application and deletes its temporary home.
 */
#pragma once
// The framework's plug-in commands behind the program's own permission table,
// on the headless backend, with HOME and XDG folders in a temporary directory.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "framework/headless/headless_backend.hpp"
#include "framework/plugins/plugins.hpp"
#include "lib/context.hpp"

namespace quorvy::testing {

class PluginApp {
public:
    using Answer = framework::headless::Answer;
    using json = common::json::Json;

    explicit PluginApp(std::function<void(framework::Builder&)> extra = {}) {
        char tmpl[] = "/tmp/quorvy-plugins-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        // Has to come before the build, so that paths derived from the environment fall into the
        // temporary home. The variables hold for the whole process.
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
        auto backend = std::make_unique<framework::headless::HeadlessBackend>(
            [this](const std::string& name, const json& payload) {
                std::lock_guard lock(mutex_);
                events_.emplace_back(name, payload);
            });
        // Taken before the backend is moved into the build; the pointer does not own it.
        backend_ = backend.get();
        framework::Builder b;
        framework::plugins::install(b);
        if (extra) extra(b);
        auto built = b.build(lib::generate_context(lib::embedded_assets()), std::move(backend));
        if (!built) throw std::runtime_error(built.error());
        app_ = std::move(*built);
        loop_ = std::thread([this] {
            app_->run();
            std::lock_guard lock(mutex_);
            stopped_ = true;
            stopped_cv_.notify_all();
        });
        backend_->wait_ready();
    }
    ~PluginApp() {
        // A timeout of zero just reads the flag: exit is requested only if the loop has not ended
        // by itself.
        if (!wait_stopped(std::chrono::seconds(0))) app_->exit(0);
        loop_.join();
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    Answer invoke(const std::string& cmd, json args = json::object(), framework::headless::CallOrigin from = {}) {
        return backend_->invoke(*app_, cmd, std::move(args), from).get();
    }
    framework::App& app() { return *app_; }
    framework::headless::HeadlessBackend& backend() { return *backend_; }
    // True once the event loop has ended.
    bool wait_stopped(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate is tested first, so a loop that ended earlier is noticed without a
        // notification.
        return stopped_cv_.wait_for(lock, timeout, [this] { return stopped_; });
    }
    const std::filesystem::path& home() const { return home_; }
    std::vector<std::pair<std::string, json>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::filesystem::path home_;
    framework::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
    std::thread loop_;
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
    std::vector<std::pair<std::string, json>> events_;
};

}  // namespace quorvy::testing
