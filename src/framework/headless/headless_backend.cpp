#include "framework/headless/headless_backend.hpp"

namespace quorvy::framework::headless {

namespace {
class HeadlessWindow final : public Window {
public:
    HeadlessWindow(App& app, const WindowConfig& c)
        : Window(c.label, app), app_ref_(app), title_(c.title), visible_(c.visible),
          size_{c.width, c.height}, min_{c.min_width.value_or(0), c.min_height.value_or(0)},
          url_(std::string(kAppOrigin) + "/" + c.url) {}

protected:
    void show_impl() override { visible_ = true; }
    void hide_impl() override { visible_ = false; }
    void set_focus_impl() override { focused_ = true; }
    void unminimize_impl() override { minimized_ = false; }
    void minimize_impl() override { minimized_ = true; }
    void close_impl() override {
        WindowEvent ev{label(), WindowEvent::Kind::CloseRequested};
        app_ref_.window_event(ev);
        if (!ev.close_prevented->load()) destroy_impl();
    }
    void destroy_impl() override {
        auto name = label();
        app_ref_.window_event(WindowEvent{name, WindowEvent::Kind::Destroyed});
        app_ref_.forget_window(name);
    }
    void set_title_impl(const std::string& t) override { title_ = t; }
    bool is_visible_impl() override { return visible_; }
    bool is_minimized_impl() override { return minimized_; }
    bool is_focused_impl() override { return focused_; }
    std::string title_impl() override { return title_; }
    Size inner_size_impl() override { return size_; }
    Size min_size_impl() override { return min_; }
    void eval_impl(const std::string&) override {}
    void navigate_impl(const std::string& url) override {
        url_ = url;
        app_ref_.page_load(PageLoadEvent{label(), url, PageLoadEvent::Phase::Started});
        app_ref_.page_load(PageLoadEvent{label(), url, PageLoadEvent::Phase::Finished});
    }
    std::string url_impl() override { return url_; }
    std::expected<void, std::string> snapshot_png_impl(const std::filesystem::path&) override {
        return std::unexpected(std::string("no display in the headless backend"));
    }

private:
    App& app_ref_;
    std::string title_;
    bool visible_, minimized_ = false, focused_ = false;
    Size size_, min_;
    std::string url_;
};
class HeadlessTray final : public TrayIcon {
public:
    explicit HeadlessTray(TrayConfig config) : TrayIcon(config.id), config_(std::move(config)) {}
    void set_tooltip(const std::string& text) override {
        std::lock_guard lock(mutex_);
        config_.tooltip = text;
    }
    void set_item_text(const std::string& item_id, const std::string& text) override {
        std::lock_guard lock(mutex_);
        for (auto& i : config_.items)
            if (i.id == item_id) i.text = text;
    }
    void set_item_enabled(const std::string& item_id, bool enabled) override {
        std::lock_guard lock(mutex_);
        for (auto& i : config_.items)
            if (i.id == item_id) i.enabled = enabled;
    }
    std::vector<TrayMenuItem> items() {
        std::lock_guard lock(mutex_);
        return config_.items;
    }
    const TrayConfig& config() const { return config_; }

private:
    std::mutex mutex_;
    TrayConfig config_;
};
}  // namespace

HeadlessBackend::HeadlessBackend(EventSink sink) : sink_(std::move(sink)) {}

std::expected<void, std::string> HeadlessBackend::init(App&) { return {}; }

std::expected<std::shared_ptr<Window>, std::string> HeadlessBackend::create_window(App& app, const WindowConfig& c) {
    return std::shared_ptr<Window>(std::make_shared<HeadlessWindow>(app, c));
}

void HeadlessBackend::run_loop(App& app) {
    {
        std::lock_guard lock(mutex_);
        main_id_ = std::this_thread::get_id();
    }
    app.loop_ready();
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    cv_.notify_all();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty() && quit_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

void HeadlessBackend::quit_loop() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_all();
}

void HeadlessBackend::post_main(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
    return std::this_thread::get_id() == main_id_;
}

void HeadlessBackend::emit_to_webviews(const std::string& event, const json& payload) {
    if (sink_) sink_(event, payload);
}

std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessBackend::create_tray(App&, TrayConfig config) {
    std::lock_guard lock(mutex_);
    if (!tray_available_) return std::unexpected(std::string("no indicator service"));
    auto tray = std::make_shared<HeadlessTray>(std::move(config));
    trays_[tray->id()] = tray;
    return tray;
}

std::expected<void, std::string> HeadlessBackend::open_external(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}

bool HeadlessBackend::page_navigates(App& app, const std::string& label, const std::string& url, bool main_frame) {
    auto allowed = std::make_shared<std::promise<bool>>();
    auto fut = allowed->get_future();
    post_main([&app, label, url, main_frame, allowed] {
        bool ok = app.navigation_allowed(NavigationRequest{label, url, main_frame, false});
        if (ok && main_frame) {
            app.page_load(PageLoadEvent{label, url, PageLoadEvent::Phase::Started});
            app.page_load(PageLoadEvent{label, url, PageLoadEvent::Phase::Finished});
        }
        allowed->set_value(ok);
    });
    return fut.get();
}

void HeadlessBackend::tray_menu(App& app, const std::string& tray_id, const std::string& item_id) {
    post_main([this, &app, tray_id, item_id] {
        std::shared_ptr<TrayIcon> tray;
        {
            std::lock_guard lock(mutex_);
            if (auto it = trays_.find(tray_id); it != trays_.end()) tray = it->second;
        }
        auto* t = static_cast<HeadlessTray*>(tray.get());
        if (t && t->config().on_menu) t->config().on_menu(app, item_id);
    });
}

void HeadlessBackend::tray_icon_event(App& app, const std::string& tray_id, TrayIconEvent event) {
    post_main([this, &app, tray_id, event] {
        std::shared_ptr<TrayIcon> tray;
        {
            std::lock_guard lock(mutex_);
            if (auto it = trays_.find(tray_id); it != trays_.end()) tray = it->second;
        }
        auto* t = static_cast<HeadlessTray*>(tray.get());
        if (t && t->config().on_icon) t->config().on_icon(app, event);
    });
}

std::vector<TrayMenuItem> HeadlessBackend::tray_items(const std::string& tray_id) {
    std::shared_ptr<TrayIcon> tray;
    {
        std::lock_guard lock(mutex_);
        if (auto it = trays_.find(tray_id); it != trays_.end()) tray = it->second;
    }
    return tray ? static_cast<HeadlessTray*>(tray.get())->items() : std::vector<TrayMenuItem>{};
}

std::vector<std::string> HeadlessBackend::opened_externally() {
    std::lock_guard lock(mutex_);
    return opened_;
}

void HeadlessBackend::set_tray_available(bool available) {
    std::lock_guard lock(mutex_);
    tray_available_ = available;
}

void HeadlessBackend::wait_ready() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
}

std::future<Answer> HeadlessBackend::submit(App& app, InvokeRequest req) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    post_main([&app, req = std::move(req), promise]() mutable {
        Resolver resolver([promise](bool ok, json value) { promise->set_value(Answer{ok, std::move(value)}); });
        app.handle_invoke(std::move(req), resolver);
    });
    return fut;
}

std::future<Answer> HeadlessBackend::invoke(App& app, std::string cmd, json args, CallOrigin from) {
    InvokeRequest req;
    req.cmd = std::move(cmd);
    req.args = std::move(args);
    req.webview_label = from.webview_label;
    req.window_label = from.window_label;
    req.origin = from.origin;
    req.from_window_webview = from.from_window_webview;
    return submit(app, std::move(req));
}

std::future<Answer> HeadlessBackend::invoke_bytes(App& app, std::string cmd, std::string bytes, CallOrigin from) {
    InvokeRequest req;
    req.cmd = std::move(cmd);
    req.args = json();
    req.bytes_payload = true;
    req.bytes = std::move(bytes);
    req.webview_label = from.webview_label;
    req.window_label = from.window_label;
    req.origin = from.origin;
    req.from_window_webview = from.from_window_webview;
    return submit(app, std::move(req));
}

std::future<SchemeResponse> HeadlessBackend::scheme_request(App& app, std::string scheme, SchemeRequest request) {
    auto promise = std::make_shared<std::promise<SchemeResponse>>();
    auto fut = promise->get_future();
    post_main([&app, scheme = std::move(scheme), request = std::move(request), promise]() mutable {
        SchemeResponder responder([promise](SchemeResponse r) { promise->set_value(std::move(r)); });
        if (scheme == kAppScheme) {
            auto path = request.url;
            if (auto o = origin_of(path); !o.empty()) path = path.substr(o.size());
            responder.respond(app.serve_asset(path));
        } else {
            app.handle_scheme(scheme, std::move(request), responder);
        }
    });
    return fut;
}

}  // namespace quorvy::framework::headless
