/*
 * Runs the framework without a display by keeping windows, web views, trays, menus and dialogs as
 * plain data that can be read back. post_main appends tasks to one queue and run_loop takes them
 * off in order on a single thread, so injected calls, menu choices and navigations reach the App
 * there. Windows and web views have no lock of their own, and their records are copied on the
 * loop's thread; the queue, menus, trays and dialog records sit behind mutex_, and each tray has
 * its own mutex. mutex_ is not recursive, so callbacks kept behind it are copied out and called
 * after it is released. The futures handed out complete only while run_loop is taking tasks.
 */
#include "framework/headless/headless_backend.hpp"

namespace quorvy::framework::headless {

namespace {
// A child web view whose setters just write into record_. There is no lock, so outside readers go
// through webview_record, which copies the record on the loop's thread. Closing only marks the
// view hidden and keeps the rest of the record.
class HeadlessWebview final : public Webview {
public:
    HeadlessWebview(App& app, HeadlessBackend& backend, const WebviewConfig& c, std::string window)
        : Webview(c.label, app), app_ref_(app), backend_(backend), handlers_(c.handlers) {
        record_.window = std::move(window);
        record_.position = c.position;
        record_.size = c.size;
        record_.url = c.url;
        record_.page_scripts = c.page_scripts;
    }
    WebviewRecord record() const { return record_; }
    const WebviewHandlers& handlers() const { return handlers_; }
    // A page load the handler allowed: the page's scripts run again.
    void load(const std::string& url) {
        // Stored before the handler runs, so a handler that asks for the address gets the new one.
        // reload_impl passes record_.url itself here; assigning a string to itself leaves it
        // unchanged.
        record_.url = url;
        if (handlers_.on_page_load) {
            handlers_.on_page_load(PageLoadEvent::Phase::Started, url);
            handlers_.on_page_load(PageLoadEvent::Phase::Finished, url);
        }
    }

protected:
    std::string window_label_impl() override { return record_.window; }
    std::expected<void, std::string> set_position_impl(Point p) override {
        record_.position = p;
        return {};
    }
    std::expected<void, std::string> set_size_impl(Extent e) override {
        record_.size = e;
        return {};
    }
    void show_impl() override { record_.visible = true; }
    void hide_impl() override { record_.visible = false; }
    void set_focus_impl() override { record_.focused = true; }
    void close_impl() override { record_.visible = false; }
    std::expected<void, std::string> move_to_impl(Window& window) override {
        record_.window = window.label();
        return {};
    }
    std::expected<void, std::string> navigate_impl(const std::string& url) override {
        // Asked before anything is written, so a refusal leaves the address as it was and reports
        // no page load. Without a handler the navigation goes ahead.
        if (handlers_.on_navigation && !handlers_.on_navigation(url))
            return std::unexpected(std::string("navigation refused"));
        load(url);
        return {};
    }
    // Loads the current address again without asking on_navigation, so the handler cannot refuse a
    // reload.
    void reload_impl() override {
        ++record_.reloads;
        load(record_.url);
    }
    std::expected<void, std::string> set_zoom_impl(double factor) override {
        record_.zoom = factor;
        return {};
    }
    std::string url_impl() override { return record_.url; }
    void eval_impl(const std::string& script, ScriptDone done) override {
        // Recorded whether or not a callback came with the script. A callback is answered before
        // this method returns, with what script_answer gives for this view's label.
        record_.scripts.push_back(script);
        if (done) done(backend_.script_answer(label(), script));
    }

private:
    App& app_ref_;
    HeadlessBackend& backend_;
    WebviewHandlers handlers_;
    WebviewRecord record_;
};

// A window of either kind: one made from a WindowConfig has no popup_, one made from a PopupConfig
// keeps what was asked for. Its fields have no lock either, so popup_record reads them on the
// loop's thread.
class HeadlessWindow final : public Window {
public:
    // An offscreen window starts hidden whatever c.visible says, and gets no address. Otherwise
    // c.url is a path below the application's origin: "index.html" becomes the origin followed by
    // "/index.html". A missing minimum width or height counts as 0.
    HeadlessWindow(App& app, HeadlessBackend& backend, const WindowConfig& c)
        : Window(c.label, app), app_ref_(app), backend_(backend), title_(c.title), visible_(c.visible && !c.offscreen),
          size_{c.width, c.height}, min_{c.min_width.value_or(0), c.min_height.value_or(0)},
          url_(c.offscreen ? std::string() : std::string(kAppOrigin) + "/" + c.url) {}
    // Here c.url is used as it stands, with no origin put before it. Without c.size, size_ keeps
    // its default, and of c.related only whether it was set is recorded.
    HeadlessWindow(App& app, HeadlessBackend& backend, const PopupConfig& c)
        : Window(c.label, app), app_ref_(app), backend_(backend), title_(c.title), visible_(true), url_(c.url),
          popup_(PopupWindowRecord{c.url, c.title, c.position, c.size, c.related != nullptr}) {
        if (c.size) size_ = Size{c.size->width, c.size->height};
    }
    std::optional<PopupWindowRecord> popup() const { return popup_; }

protected:
    void show_impl() override { visible_ = true; }
    void hide_impl() override { visible_ = false; }
    void set_focus_impl() override { focused_ = true; }
    void unminimize_impl() override { minimized_ = false; }
    void minimize_impl() override { minimized_ = true; }
    void close_impl() override {
        // close_prevented points to a flag that whoever handles the event can set. It is read once
        // window_event has returned, so a veto counts only if it is set during that call;
        // otherwise the window is destroyed at once.
        WindowEvent ev{label(), WindowEvent::Kind::CloseRequested};
        app_ref_.window_event(ev);
        if (!ev.close_prevented->load()) destroy_impl();
    }
    void destroy_impl() override {
        // A copy of the label, so that nothing after forget_window needs this object, which may
        // lose its last owner there. Destroyed is reported first, while the app still knows the
        // window.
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
        // Set before the events, so a listener that asks for the address gets the new one. No page
        // is fetched, so both phases follow at once, and unlike page_navigates this does not ask
        // navigation_allowed.
        url_ = url;
        app_ref_.page_load(PageLoadEvent{label(), url, PageLoadEvent::Phase::Started});
        app_ref_.page_load(PageLoadEvent{label(), url, PageLoadEvent::Phase::Finished});
    }
    std::string url_impl() override { return url_; }
    std::expected<void, std::string> snapshot_png_impl(const std::filesystem::path&) override {
        return std::unexpected(std::string("no display in the headless backend"));
    }
    std::expected<std::shared_ptr<Webview>, std::string> add_webview_impl(const WebviewConfig& c) override {
        // The view starts out under this window's label; move_to_impl can change that later.
        return std::shared_ptr<Webview>(std::make_shared<HeadlessWebview>(app_ref_, backend_, c, label()));
    }

private:
    App& app_ref_;
    HeadlessBackend& backend_;
    std::string title_;
    bool visible_, minimized_ = false, focused_ = false;
    Size size_, min_;
    std::string url_;
    std::optional<PopupWindowRecord> popup_;
};
// A tray icon that keeps its state in two places: config_ holds the tooltip, the items and the
// handlers, view_ holds what the tray commands set. mutex_ guards both, because setters and
// readers may run on different threads.
class HeadlessTray final : public TrayIcon, public TrayControl {
public:
    // The TrayIcon base is built before config_, so it reads config.id before the config is moved
    // from.
    explicit HeadlessTray(TrayConfig config) : TrayIcon(config.id), config_(std::move(config)) {
        view_.tooltip = config_.tooltip;
        view_.image_bytes = config_.png.size();
    }
    void set_image(std::vector<std::uint8_t> png) override {
        std::lock_guard lock(mutex_);
        // Only the byte count is kept; the image is never decoded, so its content is not checked.
        view_.image_bytes = png.size();
    }
    void set_title(const std::string& title) override {
        std::lock_guard lock(mutex_);
        view_.title = title;
    }
    void set_visible(bool visible) override {
        std::lock_guard lock(mutex_);
        view_.visible = visible;
    }
    void set_menu(std::optional<std::vector<MenuNode>> menu, MenuChosen chosen) override {
        std::lock_guard lock(mutex_);
        view_.menu = std::move(menu);
        chosen_ = std::move(chosen);
    }
    void set_temp_dir(std::shared_ptr<const fs_guard::ReadFile> dir) override {
        std::lock_guard lock(mutex_);
        view_.temp_dir = std::move(dir);
    }
    TrayView view() {
        std::lock_guard lock(mutex_);
        TrayView v = view_;
        // set_tooltip writes only to config_, so the tooltip in view_ is still the one from
        // creation. The copy takes the current one instead.
        v.tooltip = config_.tooltip;
        return v;
    }
    MenuChosen chosen() {
        std::lock_guard lock(mutex_);
        return chosen_;
    }
    void set_tooltip(const std::string& text) override {
        std::lock_guard lock(mutex_);
        config_.tooltip = text;
    }
    void set_item_text(const std::string& item_id, const std::string& text) override {
        std::lock_guard lock(mutex_);
        // Each item with this id changes. An unknown id changes nothing and reports no error.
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
    // Gives a reference without taking the lock, so read only fields that stay fixed after
    // construction, such as on_menu and on_icon. The tooltip and the items change under the lock;
    // read them through view and items.
    const TrayConfig& config() const { return config_; }

private:
    std::mutex mutex_;
    TrayConfig config_;
    TrayView view_;
    MenuChosen chosen_;
};
}  // namespace

HeadlessBackend::HeadlessBackend(EventSink sink) : sink_(std::move(sink)) {}

std::expected<void, std::string> HeadlessBackend::init(App&) { return {}; }

std::expected<std::shared_ptr<Window>, std::string> HeadlessBackend::create_window(App& app, const WindowConfig& c) {
    return std::shared_ptr<Window>(std::make_shared<HeadlessWindow>(app, *this, c));
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessBackend::create_popup_window(App& app,
                                                                                         const PopupConfig& c) {
    return std::shared_ptr<Window>(std::make_shared<HeadlessWindow>(app, *this, c));
}

namespace {
std::shared_ptr<HeadlessWebview> headless_view(App& app, const std::string& label) {
    // The cast is unchecked. It holds as long as the app's web views come from
    // HeadlessWindow::add_webview_impl, so the app must be running on this backend.
    return std::static_pointer_cast<HeadlessWebview>(app.get_webview(label));
}
}  // namespace

std::optional<WebviewRecord> HeadlessBackend::webview_record(App& app, const std::string& label) {
    auto view = headless_view(app, label);
    if (!view) return std::nullopt;
    std::optional<WebviewRecord> out;
    // The lambda writes to a local by reference, which relies on run_on_main_sync returning only
    // after it has run. The record is copied there, so the caller's copy does not change with the
    // view.
    app.run_on_main_sync([&] { out = view->record(); });
    return out;
}

// Gives nothing both for an unknown label and for a window that was not made as a popup.
std::optional<PopupWindowRecord> HeadlessBackend::popup_record(App& app, const std::string& label) {
    auto window = std::static_pointer_cast<HeadlessWindow>(app.get_window(label));
    if (!window) return std::nullopt;
    std::optional<PopupWindowRecord> out;
    app.run_on_main_sync([&] { out = window->popup(); });
    return out;
}

bool HeadlessBackend::webview_navigates(App& app, const std::string& label, const std::string& url) {
    auto view = headless_view(app, label);
    bool ok = false;
    if (view)
        app.run_on_main_sync([&] {
            // The same question navigate_impl asks, but the outcome is a bool. An unknown label
            // also gives false.
            ok = !view->handlers().on_navigation || view->handlers().on_navigation(url);
            if (ok) view->load(url);
        });
    return ok;
}

void HeadlessBackend::webview_title_changes(App& app, const std::string& label, const std::string& title) {
    auto view = headless_view(app, label);
    if (view)
        app.run_on_main_sync([&] {
            if (view->handlers().on_title) view->handlers().on_title(title);
        });
}

bool HeadlessBackend::webview_opens_window(App& app, const std::string& label, const std::string& url,
                                           WindowFeatures features) {
    auto view = headless_view(app, label);
    bool ok = false;
    if (view)
        app.run_on_main_sync([&] {
            // A page whose view has no on_new_window handler gets no window, so the answer stays
            // false.
            if (!view->handlers().on_new_window) return;
            NewWindowRequest request{url, features, label, std::make_shared<int>(0)};
            ok = view->handlers().on_new_window(request);
        });
    return ok;
}

bool HeadlessBackend::webview_downloads(App& app, const std::string& label, const std::string& url) {
    auto view = headless_view(app, label);
    // Starts as true, the reverse of webview_opens_window: a download goes ahead unless an
    // on_download handler refuses it. An unknown label gives true as well.
    bool ok = true;
    if (view)
        app.run_on_main_sync([&] {
            if (view->handlers().on_download) ok = view->handlers().on_download(url);
        });
    return ok;
}

void HeadlessBackend::set_script_answer(ScriptAnswer answer) {
    std::lock_guard lock(mutex_);
    script_answer_ = std::move(answer);
}

std::expected<std::string, std::string> HeadlessBackend::script_answer(const std::string& label,
                                                                       const std::string& script) {
    // Copied so that the function runs without the lock; it may then call set_script_answer or
    // other methods of the backend without deadlock.
    ScriptAnswer answer;
    {
        std::lock_guard lock(mutex_);
        answer = script_answer_;
    }
    if (!answer) return std::string("null");
    return answer(label, script);
}

void HeadlessBackend::run_loop(App& app) {
    {
        std::lock_guard lock(mutex_);
        // From here on the thread in run_loop is the main one. Until then main_id_ names the
        // thread that constructed the backend.
        main_id_ = std::this_thread::get_id();
    }
    // Runs before ready_ is set, so whoever returns from wait_ready knows that loop_ready is done.
    // Tasks posted earlier stay queued until it returns.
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
            // Quitting waits for an empty queue. With two tasks queued when quit_loop is called,
            // both still run, and so does anything they post, before the loop ends.
            if (queue_.empty() && quit_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Run with the lock released, so the task can itself call post_main or quit_loop. An
        // exception from it would leave run_loop.
        task();
    }
}

void HeadlessBackend::quit_loop() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_all();
}

// Always queues, even when called on the loop's thread, so fn never runs inside this call and
// tasks run in the order they were posted.
void HeadlessBackend::post_main(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    // cv_ serves both the loop and wait_ready. Waking just one waiter could pick a wait_ready
    // caller and leave the loop asleep.
    cv_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
    return std::this_thread::get_id() == main_id_;
}

void HeadlessBackend::emit_to_webviews(const std::string& event, const json& payload, EventKind) {
    // The sink runs on the calling thread, with no lock held. Without a sink the event is dropped.
    if (sink_) sink_(event, payload);
}

std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessBackend::create_tray(App&, TrayConfig config) {
    std::lock_guard lock(mutex_);
    if (!tray_available_) return std::unexpected(std::string("no indicator service"));
    auto tray = std::make_shared<HeadlessTray>(std::move(config));
    // A second tray with the same id takes the entry over; the earlier one lives on only with
    // whoever still holds it. Only HeadlessTray objects enter this map, which is what the casts
    // from TrayIcon elsewhere rely on.
    trays_[tray->id()] = tray;
    return tray;
}

std::expected<void, std::string> HeadlessBackend::open_external(const std::string& url) {
    std::lock_guard lock(mutex_);
    // Nothing is opened; the address is only noted for opened_externally, and the call always
    // succeeds.
    opened_.push_back(url);
    return {};
}

bool HeadlessBackend::page_navigates(App& app, const std::string& label, const std::string& url, bool main_frame) {
    // std::function needs a copyable callable and a promise can only be moved, so the task holds
    // it through a shared pointer. submit and scheme_request do the same.
    auto allowed = std::make_shared<std::promise<bool>>();
    auto fut = allowed->get_future();
    post_main([&app, label, url, main_frame, allowed] {
        bool ok = app.navigation_allowed(NavigationRequest{label, url, main_frame, false});
        // Only a main-frame load is reported. A subframe that is allowed still gives true, but
        // without page-load events.
        if (ok && main_frame) {
            app.page_load(PageLoadEvent{label, url, PageLoadEvent::Phase::Started});
            app.page_load(PageLoadEvent{label, url, PageLoadEvent::Phase::Finished});
        }
        allowed->set_value(ok);
    });
    // Blocks until the loop has run the task. Called on the loop's own thread it would wait for
    // itself forever.
    return fut.get();
}

void HeadlessBackend::tray_menu(App& app, const std::string& tray_id, const std::string& item_id) {
    post_main([this, &app, tray_id, item_id] {
        std::shared_ptr<TrayIcon> tray;
        {
            std::lock_guard lock(mutex_);
            if (auto it = trays_.find(tray_id); it != trays_.end()) tray = it->second;
        }
        // A cast of a null pointer stays null, so an unknown tray id ends at the next check and
        // nothing happens. The shared pointer keeps the tray alive while its handler runs, even if
        // the map entry is replaced.
        auto* t = static_cast<HeadlessTray*>(tray.get());
        if (t && t->config().on_menu) t->config().on_menu(app, item_id);
    });
}

void HeadlessBackend::tray_icon_event(App& app, const std::string& tray_id, TrayIconEvent event) {
    // The tray is looked up when the task runs, not when the event is injected, so a tray created
    // by an earlier task in the queue is found.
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
    // Read after mutex_ is released; items takes the tray's own mutex. An unknown tray gives an
    // empty list, just like a tray without items.
    return tray ? static_cast<HeadlessTray*>(tray.get())->items() : std::vector<TrayMenuItem>{};
}

std::expected<void, std::string> HeadlessBackend::set_launcher_badge(const std::string&, std::optional<std::int64_t> count,
                                                                    const std::string& desktop_id) {
    std::lock_guard lock(mutex_);
    // Each call replaces the last one. A Badge without a count records a request to hide the
    // badge, while no Badge at all means that nothing was ever sent.
    badge_ = Badge{desktop_id, count};
    return {};
}

std::optional<HeadlessBackend::Badge> HeadlessBackend::launcher_badge() {
    std::lock_guard lock(mutex_);
    return badge_;
}

std::vector<std::string> HeadlessBackend::opened_externally() {
    std::lock_guard lock(mutex_);
    return opened_;
}

void HeadlessBackend::file_dialog(const FileDialogRequest& request, FileDialogDone done) {
    FileDialogAnswer answer;
    {
        std::lock_guard lock(mutex_);
        last_file_dialog_ = request;
        answer = file_dialog_answer_;
    }
    // The answer function runs without the lock and done is called before this method returns. The
    // request is already stored, so last_file_dialog finds it from inside either of them.
    done(answer ? answer(request) : std::nullopt);
}

void HeadlessBackend::answer_file_dialogs(FileDialogAnswer answer) {
    std::lock_guard lock(mutex_);
    file_dialog_answer_ = std::move(answer);
}

std::optional<FileDialogRequest> HeadlessBackend::last_file_dialog() {
    std::lock_guard lock(mutex_);
    return last_file_dialog_;
}

void HeadlessBackend::message_dialog(const MessageDialogRequest& request, MessageDialogDone done) {
    MessageDialogWatch watch;
    {
        std::lock_guard lock(mutex_);
        message_dialogs_.push_back(request);
        watch = message_dialog_watch_;
    }
    // The dialog is already in the list and the lock is released, so the watcher may call
    // message_dialogs and will find this one last, unless another was added meanwhile.
    if (watch) watch(request);
    done(std::nullopt);
}

void HeadlessBackend::watch_message_dialogs(MessageDialogWatch watch) {
    std::lock_guard lock(mutex_);
    message_dialog_watch_ = std::move(watch);
}

std::vector<MessageDialogRequest> HeadlessBackend::message_dialogs() {
    std::lock_guard lock(mutex_);
    return message_dialogs_;
}

void HeadlessBackend::set_tray_available(bool available) {
    std::lock_guard lock(mutex_);
    // Affects later create_tray calls only; existing trays stay and keep working.
    tray_available_ = available;
}

void HeadlessBackend::wait_ready() {
    std::unique_lock lock(mutex_);
    // ready_ is never cleared, so later calls return at once. If no thread ever enters run_loop,
    // this waits forever.
    cv_.wait(lock, [this] { return ready_; });
}

// Queues the call and returns at once; the future is filled when the app resolves it, which may be
// after the task has ended. If the backend is destroyed with the task still queued, the future
// reports a broken promise.
std::future<Answer> HeadlessBackend::submit(App& app, InvokeRequest req) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    post_main([&app, req = std::move(req), promise]() mutable {
        // The resolver shares ownership of the promise, so an answer given long after
        // handle_invoke has returned still reaches the future. A promise takes one value; setting
        // a second would throw.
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
    // Marks the body as raw bytes, with args left as JSON null, so the receiver can tell this call
    // from one made through invoke.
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
            // Cuts the origin off a full address, so the origin followed by "/app.js" becomes
            // "/app.js". When origin_of finds no origin, the address is used as the path
            // unchanged.
            if (auto o = origin_of(path); !o.empty()) path = path.substr(o.size());
            // The asset is served directly on the loop's thread, so a large one holds up the tasks
            // queued behind it.
            responder.respond(app.serve_asset(path));
        } else {
            app.handle_scheme(scheme, std::move(request), responder);
        }
    });
    return fut;
}

std::expected<void, std::string> HeadlessBackend::set_window_menu(const std::string& window_label,
                                                                  std::optional<std::vector<MenuNode>> menu,
                                                                  MenuChosen chosen) {
    std::lock_guard lock(mutex_);
    // No menu removes the entry together with its callback. An empty list is still a menu: it is
    // stored, and window_menu returns it as an empty list rather than nothing.
    if (menu)
        window_menus_[window_label] = {std::move(*menu), std::move(chosen)};
    else
        window_menus_.erase(window_label);
    return {};
}

std::expected<void, std::string> HeadlessBackend::popup_menu(const std::string& window_label, std::vector<MenuNode> menu,
                                                             std::optional<Position> at, MenuChosen chosen) {
    std::lock_guard lock(mutex_);
    // Only the latest popup is kept, its callback with it. Nothing is shown and no choice is made
    // here; that takes a later choose_popup_item.
    popup_.emplace(PopupView{window_label, std::move(menu), at}, std::move(chosen));
    return {};
}

void HeadlessBackend::menu_choice(App& app, const std::string& item_id) {
    // Copies of the pointers keep the trays alive and let the handlers run without the lock, so a
    // handler may create a tray without disturbing this loop.
    std::vector<std::shared_ptr<TrayIcon>> trays;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [_, t] : trays_) trays.push_back(t);
    }
    // The choice goes to each tray that has an on_menu handler, whether or not its menu holds the
    // item. The handlers run on the calling thread, not through the queue.
    for (const auto& t : trays)
        if (const auto& on_menu = static_cast<HeadlessTray*>(t.get())->config().on_menu) on_menu(app, item_id);
}

void HeadlessBackend::run_page_callback(const std::string& window_label, std::uint32_t callback, const json& payload) {
    std::lock_guard lock(mutex_);
    // The callback is only noted, in call order, since there is no page to run it in.
    page_callbacks_.push_back(PageCallback{window_label, callback, payload});
}

std::optional<std::vector<MenuNode>> HeadlessBackend::window_menu(const std::string& window_label) {
    std::lock_guard lock(mutex_);
    auto it = window_menus_.find(window_label);
    if (it == window_menus_.end()) return std::nullopt;
    return it->second.first;
}

std::optional<PopupView> HeadlessBackend::last_popup() {
    std::lock_guard lock(mutex_);
    if (!popup_) return std::nullopt;
    return popup_->first;
}

std::optional<TrayView> HeadlessBackend::tray_view(const std::string& tray_id) {
    std::shared_ptr<TrayIcon> tray;
    {
        std::lock_guard lock(mutex_);
        if (auto it = trays_.find(tray_id); it != trays_.end()) tray = it->second;
    }
    if (!tray) return std::nullopt;
    // The result is a copy taken under the tray's own mutex, so later changes to the tray do not
    // show in it.
    return static_cast<HeadlessTray*>(tray.get())->view();
}

void HeadlessBackend::choose_window_menu_item(const std::string& window_label, std::uint64_t key) {
    post_main([this, window_label, key] {
        MenuChosen chosen;
        {
            std::lock_guard lock(mutex_);
            // Looked up when the task runs, so a menu replaced before then gets the choice through
            // its new callback. The key is passed on without checking that the menu has such an
            // item.
            if (auto it = window_menus_.find(window_label); it != window_menus_.end()) chosen = it->second.second;
        }
        if (chosen) chosen(key);
    });
}

void HeadlessBackend::choose_popup_item(std::uint64_t key) {
    post_main([this, key] {
        MenuChosen chosen;
        {
            std::lock_guard lock(mutex_);
            // The popup stays stored after a choice, so a second call reaches the same callback
            // again. With no popup so far, nothing happens.
            if (popup_) chosen = popup_->second;
        }
        if (chosen) chosen(key);
    });
}

void HeadlessBackend::choose_tray_menu_item(const std::string& tray_id, std::uint64_t key) {
    post_main([this, tray_id, key] {
        std::shared_ptr<TrayIcon> tray;
        {
            std::lock_guard lock(mutex_);
            if (auto it = trays_.find(tray_id); it != trays_.end()) tray = it->second;
        }
        if (!tray) return;
        // chosen returns a copy and releases the tray's mutex, so the callback can change the
        // tray's menu, and with it the stored callback, while it runs.
        if (auto chosen = static_cast<HeadlessTray*>(tray.get())->chosen()) chosen(key);
    });
}

std::vector<PageCallback> HeadlessBackend::page_callbacks() {
    std::lock_guard lock(mutex_);
    return page_callbacks_;
}

}  // namespace quorvy::framework::headless
