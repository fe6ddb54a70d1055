#pragma once
// The real shell (state, plug-ins, dispatcher, set-up) on the headless backend,
// its event loop on a thread of its own, with HOME and XDG folders in a
// temporary directory.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/headless/headless_backend.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"

namespace quorvy::testing {

// How HOME is reached: the folder itself, a home that is a link to it, or a
// home beneath a linked parent (as /home -> /var/home).
enum class HomeLayout { Plain, LinkedHome, LinkedParent };

class TempHome {
public:
    explicit TempHome(HomeLayout layout = HomeLayout::Plain) {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/quorvy-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        home_ = dir_;
        if (layout == HomeLayout::LinkedHome) {
            fs::create_directory(dir_ / "real-home");
            fs::create_directory_symlink("real-home", dir_ / "home");
            home_ = dir_ / "home";
        } else if (layout == HomeLayout::LinkedParent) {
            fs::create_directories(dir_ / "var/home/user");
            fs::create_directory_symlink("var/home", dir_ / "home");
            home_ = dir_ / "home/user";
        }
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // HOME as set (through the link for a linked layout).
    const std::filesystem::path& path() const { return home_; }

private:
    std::filesystem::path dir_, home_;
};

class HeadlessApp {
public:
    using Answer = framework::headless::Answer;

    explicit HeadlessApp(std::vector<std::string> args = {},
                         std::function<framework::Builder(const std::vector<std::string>&)> make = lib::make_builder,
                         HomeLayout layout = HomeLayout::Plain)
        : home_(layout) {
        auto backend = std::make_unique<framework::headless::HeadlessBackend>(
            [this](const std::string& name, const quorvy::common::json::Json& payload) {
                std::lock_guard lock(events_mutex_);
                if (!tap_ || tap_(name, payload)) events_.emplace_back(name, payload);
            });
        backend_ = backend.get();
        auto builder = make(args);
        auto built = builder.build(lib::generate_context(lib::embedded_assets()), std::move(backend));
        if (!built) throw std::runtime_error(built.error());
        app_ = std::move(*built);
        loop_ = std::thread([this] { app_->run(lib::handle_run_event); });
        backend_->wait_ready();
    }

    ~HeadlessApp() {
        app_->exit(0);
        loop_.join();
    }

    Answer invoke(const std::string& cmd, quorvy::common::json::Json args = quorvy::common::json::Json::object(),
                  framework::headless::CallOrigin from = {}) {
        return backend_->invoke(*app_, cmd, std::move(args), from).get();
    }
    Answer invoke_bytes(const std::string& cmd, std::string bytes) {
        return backend_->invoke_bytes(*app_, cmd, std::move(bytes)).get();
    }
    framework::App& app() { return *app_; }
    framework::headless::HeadlessBackend& backend() { return *backend_; }
    std::vector<std::pair<std::string, quorvy::common::json::Json>> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    // Sees every event as it is emitted, on the emitter's thread; an event it
    // answers false for is not kept (a test that reads endless output keeps
    // only what it counts).
    using Tap = std::function<bool(const std::string& name, const quorvy::common::json::Json& payload)>;
    void set_event_tap(Tap tap) {
        std::lock_guard lock(events_mutex_);
        tap_ = std::move(tap);
    }

private:
    TempHome home_;
    framework::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
    std::thread loop_;
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, quorvy::common::json::Json>> events_;
    Tap tap_;
};

}  // namespace quorvy::testing
