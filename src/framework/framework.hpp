#pragma once
// Our web-view application framework: the application builder, managed state,
// command routing, events, custom URI schemes, windows and the async runtime.
// Modules include only what they use (app_handle.hpp, window.hpp, ...); the
// gtk/ and headless/ backends implement the platform side behind Backend.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "framework/app_handle.hpp"
#include "framework/backend.hpp"
#include "framework/origin.hpp"
#include "framework/requests.hpp"
#include "framework/window.hpp"

namespace quorvy::framework {

struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(AppHandle&)> setup;
    // A navigation hook of the plug-in, asked with the builder's own.
    std::function<NavigationDecision(AppHandle&, const NavigationRequest&)> on_navigation;
};

class App;

class Builder {
public:
    Builder();

    template <class T>
    Builder& manage(T value) {
        pending_state_.push_back([v = std::make_shared<T>(std::move(value))](AppHandle& app) {
            app.manage<T>(std::move(*v));
        });
        return *this;
    }
    // Registers a default-constructed T (for types that cannot move).
    template <class T>
    Builder& manage_emplace() {
        pending_state_.push_back([](AppHandle& app) { app.manage_emplace<T>(); });
        return *this;
    }
    Builder& plugin(Plugin plugin);
    Builder& on_page_load(std::function<void(AppHandle&, const PageLoadEvent&)> hook);
    Builder& on_window_event(std::function<void(AppHandle&, const WindowEvent&)> hook);
    // Every hook must allow a navigation for it to go ahead.
    Builder& on_navigation(std::function<NavigationDecision(AppHandle&, const NavigationRequest&)> hook);
    Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
    Builder& invoke_handler(InvokeHandler handler);
    // Routes "plugin:" commands (the framework's core and plug-ins).
    Builder& plugin_invoke_handler(InvokeHandler handler);
    Builder& setup(std::function<std::expected<void, std::string>(AppHandle&)> step);
    Builder& args(std::vector<std::string> args);

    std::expected<std::unique_ptr<App>, std::string> build(Context context, std::unique_ptr<Backend> backend);

    const std::vector<std::string>& plugin_names() const;
    const std::vector<std::string>& scheme_names() const;

private:
    friend class App;
    std::vector<std::function<void(AppHandle&)>> pending_state_;
    std::vector<Plugin> plugins_;
    std::vector<std::string> plugin_names_, scheme_names_;
    std::vector<std::function<void(AppHandle&, const PageLoadEvent&)>> page_load_hooks_;
    std::vector<std::function<void(AppHandle&, const WindowEvent&)>> window_event_hooks_;
    std::vector<std::function<NavigationDecision(AppHandle&, const NavigationRequest&)>> navigation_hooks_;
    std::vector<std::pair<std::string, SchemeHandler>> schemes_;
    InvokeHandler invoke_handler_;
    InvokeHandler plugin_invoke_handler_;
    std::function<std::expected<void, std::string>(AppHandle&)> setup_;
    std::vector<std::string> args_;
};

class App final : public AppHandle {
public:
    using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

    // Enters the event loop on the calling thread until the application exits;
    // returns the exit code.
    int run(RunEventHandler on_run_event = {});

    // ---- called by backends (on the event-loop thread unless said) ----
    // The loop is ready: create the configured windows, then run the set-up step.
    void loop_ready();
    // One call over the command channel. Checks the origin, routes "plugin:"
    // names and answers unknown names with "Command <name> not found".
    void handle_invoke(InvokeRequest request, Resolver resolver);
    // One request of a registered custom scheme or of the application's own origin.
    void handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder responder);
    bool has_scheme(const std::string& scheme) const;
    const std::vector<std::string>& scheme_names() const { return scheme_names_; }
    // An answer from the front-end asset table, with the CSP header on HTML.
    SchemeResponse serve_asset(std::string_view url_path) const;
    void page_load(const PageLoadEvent& event);
    void window_event(const WindowEvent& event);
    bool navigation_allowed(const NavigationRequest& request);
    // The last window closed or the desktop asked the program to end.
    void request_exit(std::optional<int> code);
    void register_window(std::shared_ptr<Window> window);
    void forget_window(const std::string& label);
    Backend& backend() { return *backend_; }
    int exit_code() const { return exit_code_; }

private:
    friend class Builder;
    App(Context context, std::unique_ptr<Backend> backend, std::vector<std::string> args);
    std::expected<void, std::string> finish_build(Builder& builder);

    std::vector<std::function<void(AppHandle&, const PageLoadEvent&)>> page_load_hooks_;
    std::vector<std::function<void(AppHandle&, const WindowEvent&)>> window_event_hooks_;
    std::vector<std::function<NavigationDecision(AppHandle&, const NavigationRequest&)>> navigation_hooks_;
    std::map<std::string, SchemeHandler> schemes_;
    std::vector<std::string> scheme_names_;
    InvokeHandler invoke_handler_;
    InvokeHandler plugin_invoke_handler_;
    std::function<std::expected<void, std::string>(AppHandle&)> setup_;
    RunEventHandler on_run_event_;
    std::atomic<int> exit_code_{0};
    bool ready_ = false;
    std::atomic<bool> start_failed_{false};  // the set-up step failed: the process ends
};

// The script injected at document start into the top frame of own-origin
// pages: window.__QUORVY__.invoke / listen / unlisten.
std::string_view bridge_script();

}  // namespace quorvy::framework
