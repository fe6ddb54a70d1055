#pragma once
// What the application routes: custom-scheme requests, command calls with
// their resolvers, and the page-load, window, run and navigation events.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "framework/context.hpp"

namespace quorvy::framework {

using json = common::json::Json;

class AppHandle;

// ---- custom URI schemes ------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::string webview_label;
    std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
    int status = 200;
    Headers headers;
    std::string body;
};

// Takes exactly one response, from any thread; later ones are ignored.
class SchemeResponder {
public:
    using Sink = std::function<void(SchemeResponse)>;
    explicit SchemeResponder(Sink sink);
    void respond(SchemeResponse response) const;
    bool answered() const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

using SchemeHandler = std::function<void(AppHandle&, SchemeRequest, SchemeResponder)>;

// ---- commands ----------------------------------------------------------------

struct InvokeRequest {
    std::string cmd;
    json args = json::object();
    bool bytes_payload = false;  // the page sent raw bytes instead of JSON
    std::string bytes;
    std::string webview_label;
    std::string window_label;
    bool from_window_webview = true;  // false for a child web view inside a window
    std::string origin;               // as the engine reported it
};

// Answers a call once: resolve with a JSON value or reject with an error value.
class Resolver {
public:
    using Sink = std::function<void(bool ok, json value)>;
    explicit Resolver(Sink sink);
    void resolve(json value) const;
    void reject(json value) const;
    bool answered() const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

// Returns true when the name is known (answered now or later); false drops it.
using InvokeHandler = std::function<bool(AppHandle&, InvokeRequest&, const Resolver&)>;

// ---- hooks -------------------------------------------------------------------

struct PageLoadEvent {
    enum class Phase { Started, Finished };
    std::string webview_label;
    std::string url;
    Phase phase = Phase::Started;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved, ScaleFactorChanged, ThemeChanged };
    std::string label;
    Kind kind = Kind::CloseRequested;
    // For CloseRequested: set to keep the window open.
    std::shared_ptr<std::atomic<bool>> close_prevented = std::make_shared<std::atomic<bool>>(false);
    void prevent_close() const { close_prevented->store(true); }
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::optional<int> code;  // ExitRequested: the code asked for, none when the last window closed
    std::shared_ptr<std::atomic<bool>> exit_prevented = std::make_shared<std::atomic<bool>>(false);
    void prevent_exit() const { exit_prevented->store(true); }
};

// A top-level or frame navigation that a web view is about to make.
struct NavigationRequest {
    std::string webview_label;
    std::string url;
    bool main_frame = true;
    bool by_program = false;  // asked for through Window::navigate, not by the page
};

enum class NavigationDecision { Allow, Deny };

}  // namespace quorvy::framework
