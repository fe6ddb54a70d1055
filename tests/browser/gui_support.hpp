#pragma once
// What the browser GUI tests share: a one-page front end, the log of events
// the main window was sent, commands through the real dispatcher, page
// scripts read as JSON, and the window set-up.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "lib/dispatcher.hpp"

namespace quorvy::test::browser_gui {

using Json = common::json::Json;

class FrontEnd final : public framework::AssetSource {
public:
    explicit FrontEnd(std::string index_html) : index_(std::move(index_html)) {}
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return index_;
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }

private:
    std::string index_;
};

// Every event the tests listen to, in the order it arrived.
struct EventLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> seen;

    void put(const std::string& name, const Json& payload) {
        {
            std::lock_guard lock(mutex);
            seen.emplace_back(name, payload);
        }
        cv.notify_all();
    }
    // The first event from `from` on that matches, waited for.
    std::optional<std::pair<std::size_t, Json>> wait(const std::function<bool(const std::string&, const Json&)>& match,
                                                     std::size_t from = 0,
                                                     std::chrono::seconds timeout = std::chrono::seconds(90)) {
        std::unique_lock lock(mutex);
        std::optional<std::pair<std::size_t, Json>> found;
        cv.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < seen.size(); ++i)
                if (match(seen[i].first, seen[i].second)) {
                    found = std::make_pair(i, seen[i].second);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    std::vector<std::pair<std::string, Json>> since(std::size_t from) {
        std::lock_guard lock(mutex);
        return {seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen.size())), seen.end()};
    }
};

struct Answer {
    bool ok;
    Json value;
};

// A command as the main window's page sends it.
inline Answer call(framework::App& app, lib::Dispatcher& dispatcher, const std::string& cmd, Json args) {
    framework::InvokeRequest req;
    req.cmd = cmd;
    req.args = std::move(args);
    req.webview_label = req.window_label = "main";
    auto r = dispatcher.execute(app, req);
    return r ? Answer{true, *r} : Answer{false, Json(r.error())};
}

inline Json bounds(double x, double y, double w, double h) {
    return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// The script's value parsed as JSON: null for a value that is not JSON,
// {"error": ...} when the script failed, "no answer" after a minute.
inline Json eval_json(framework::Webview& view, const std::string& script) {
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto result = done->get_future();
    view.eval(script, [done](std::expected<std::string, std::string> r) { done->set_value(std::move(r)); });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Json("no answer");
    auto r = result.get();
    if (!r) return Json{{"error", r.error()}};
    return Json::parse(*r, nullptr, false);
}

// The application's context with one 900 x 640 main window titled `title`.
inline framework::Context context_for(const std::string& product, const std::string& title,
                                      const framework::AssetSource& assets) {
    framework::Context context;
    context.config.product_name = product;
    context.config.version = "0.0.1";
    context.config.identifier = "com.quorvy." + [&] {
        std::string id;
        for (char c : product) id += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return id;
    }();
    context.config.security.csp = "default-src 'self'";
    framework::WindowConfig w;
    w.label = "main";
    w.title = title;
    w.width = 900;
    w.height = 640;
    context.config.windows.push_back(w);
    context.assets = &assets;
    return context;
}

// Waits up to a minute for the main window to be shown.
inline bool main_window_shown(framework::App& app) {
    for (int i = 0; i < 600; ++i) {
        if (auto main = app.get_window("main"); main && main->is_visible()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace quorvy::test::browser_gui
