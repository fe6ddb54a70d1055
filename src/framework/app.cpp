/*
 * Runs the application's core: a Builder collects plugins, hooks and handlers, build moves them
 * into an App, and run drives the back end's loop until request_exit quits it. Window and Webview
 * calls hop to the event-loop thread through run_on_main_sync and there reach the matching _impl
 * method. Page calls arrive through handle_invoke and handle_scheme and are answered through a
 * Resolver or SchemeResponder, which delivers one answer at most. Windows, web views and tray
 * icons sit in maps under windows_mutex_, listeners under listeners_mutex_; event callbacks and
 * calls into the back end run with those locks released.
 */
#include <algorithm>
#include <future>
#include <cstdlib>
#include <cstdio>

#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/channel_call.hpp"
#include "framework/framework.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework {

namespace {
auto log() { return common::logger("quorvy::framework"); }

// A relative path would name a different folder for each starting directory, so it is treated like
// an unset or empty variable.
std::filesystem::path env_dir(const char* var, const std::filesystem::path& fallback) {
    const char* v = std::getenv(var);
    if (v && *v && std::filesystem::path(v).is_absolute()) return v;
    return fallback;
}
}  // namespace

// ---- origins -------------------------------------------------------------------

std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    auto host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

// The whole origin has to match, as a prefix test would also accept a longer host that begins with
// the same text.
bool is_app_origin(std::string_view origin) {
    // Only what this program serves: the http form is served on other
    // platforms, never here, so any page could claim it.
    if (origin == kAppOrigin) return true;
#ifdef QUORVY_DEV_SERVER
    if (origin == "http://localhost:3000") return true;
#endif
    return false;
}

// ---- one-shot answers ------------------------------------------------------------

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
    // Names match without regard to ASCII case and the first match wins. An empty value is still
    // returned, so nullopt means the header is absent.
    for (const auto& [k, v] : headers)
        if (common::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

// Copies of a responder share one Once, so an answer through one copy closes them all.
struct SchemeResponder::Once {
    Sink sink;
    std::atomic<bool> done{false};
};

SchemeResponder::SchemeResponder(Sink sink) : once_(std::make_shared<Once>()) { once_->sink = std::move(sink); }

void SchemeResponder::respond(SchemeResponse response) const {
    // exchange sets the flag and returns what it held in one step, so of two threads answering
    // together just one sees false and reaches the sink. The other response is dropped without an
    // error.
    if (once_->done.exchange(true)) return;
    once_->sink(std::move(response));
}

// True as soon as an answer is claimed, which can be before the sink has returned.
bool SchemeResponder::answered() const { return once_->done.load(); }

struct Resolver::Once {
    Sink sink;
    std::atomic<bool> done{false};
};

Resolver::Resolver(Sink sink) : once_(std::make_shared<Once>()) { once_->sink = std::move(sink); }

// resolve and reject share one flag: after either, the other does nothing. The sink's first
// argument tells them apart, true for resolve.
void Resolver::resolve(json value) const {
    if (once_->done.exchange(true)) return;
    once_->sink(true, std::move(value));
}

void Resolver::reject(json value) const {
    if (once_->done.exchange(true)) return;
    once_->sink(false, std::move(value));
}

bool Resolver::answered() const { return once_->done.load(); }

// ---- paths -----------------------------------------------------------------------

Paths Paths::for_identifier(const std::string& identifier) {
    Paths p;
    const char* home = std::getenv("HOME");
    // Kept as HOME gives it, links included; only the owned folders below start from the resolved
    // form.
    p.home = home && *home ? home : "/";
    // The program's own folders as they are reached, through no link (a linked
    // home, /home -> /var/home, a linked XDG folder): every opener beneath
    // them refuses a link on the way.
    const auto resolved = fs_guard::user_home();
    const std::filesystem::path base = resolved ? resolved->path : p.home;
    const auto owned = [&](const char* var, const char* below) {
        // The identifier is appended after the folder is resolved. With base /home/u, no
        // XDG_DATA_HOME and no links, the identifier "demo" gives /home/u/.local/share/demo.
        return fs_guard::resolved_folder(env_dir(var, base / below)) / identifier;
    };
    p.app_data = owned("XDG_DATA_HOME", ".local/share");
    p.app_local_data = p.app_data;
    p.app_config = owned("XDG_CONFIG_HOME", ".config");
    p.app_cache = owned("XDG_CACHE_HOME", ".cache");
    p.app_log = p.app_local_data / "logs";
    std::error_code ec;
    // The error_code overload reports a missing or unusable temporary folder in ec instead of
    // throwing.
    p.temp = std::filesystem::temp_directory_path(ec);
    if (ec) p.temp = "/tmp";
    return p;
}

// ---- windows ---------------------------------------------------------------------

#define QUORVY_COMMA ,
// Capturing by reference works because run_on_main_sync returns only after the lambda has run, so
// arguments and locals outlive it.
#define QUORVY_ON_MAIN(expr) app_.run_on_main_sync([&] { expr; })
// The type needs a default constructor, as out exists before the lambda assigns it. The macro
// declares out and ends in a return, so it has to be the last statement of a method.
#define QUORVY_ON_MAIN_GET(type, expr) \
    type out{};                        \
    app_.run_on_main_sync([&] { out = expr; }); \
    return out

void Window::show() { QUORVY_ON_MAIN(show_impl()); }
void Window::hide() { QUORVY_ON_MAIN(hide_impl()); }
void Window::set_focus() { QUORVY_ON_MAIN(set_focus_impl()); }
void Window::focus_web_view() { QUORVY_ON_MAIN(focus_web_view_impl()); }
void Window::unminimize() { QUORVY_ON_MAIN(unminimize_impl()); }
void Window::minimize() { QUORVY_ON_MAIN(minimize_impl()); }
void Window::close() { QUORVY_ON_MAIN(close_impl()); }
void Window::destroy() { QUORVY_ON_MAIN(destroy_impl()); }
void Window::set_title(const std::string& title) { QUORVY_ON_MAIN(set_title_impl(title)); }
bool Window::is_visible() { QUORVY_ON_MAIN_GET(bool, is_visible_impl()); }
bool Window::is_minimized() { QUORVY_ON_MAIN_GET(bool, is_minimized_impl()); }
bool Window::is_focused() { QUORVY_ON_MAIN_GET(bool, is_focused_impl()); }
std::string Window::title() { QUORVY_ON_MAIN_GET(std::string, title_impl()); }
Size Window::inner_size() { QUORVY_ON_MAIN_GET(Size, inner_size_impl()); }
Size Window::min_size() { QUORVY_ON_MAIN_GET(Size, min_size_impl()); }
void Window::eval(const std::string& script) { QUORVY_ON_MAIN(eval_impl(script)); }
void Window::navigate(const std::string& url) { QUORVY_ON_MAIN(navigate_impl(url)); }
std::string Window::url() { QUORVY_ON_MAIN_GET(std::string, url_impl()); }
std::expected<void, std::string> Window::snapshot_png(const std::filesystem::path& file) {
    std::expected<void, std::string> out;
    app_.run_on_main_sync([&] { out = snapshot_png_impl(file); });
    return out;
}

std::expected<std::shared_ptr<Webview>, std::string> Window::add_webview(const WebviewConfig& config) {
    if (config.label.empty()) return std::unexpected(std::string("a web view needs a label"));
    // Windows and web views are checked together, so a web view cannot take a window's label
    // either.
    if (app_.label_taken(config.label))
        return std::unexpected("a window or web view with label `" + config.label + "` already exists");
    WebviewConfig c = config;
    // A width or height of 0 or -5 becomes 1; larger values pass unchanged.
    c.size.width = std::max(c.size.width, 1.0);
    c.size.height = std::max(c.size.height, 1.0);
    // Starts as an error, so a creation that assigns no result is reported as failed rather than
    // as a null web view.
    std::expected<std::shared_ptr<Webview>, std::string> made = std::unexpected(std::string("not created"));
    app_.run_on_main_sync([&] { made = add_webview_impl(c); });
    if (made) app_.register_webview(*made);
    return made;
}

// ---- child web views -----------------------------------------------------------------

std::string Webview::window_label() { QUORVY_ON_MAIN_GET(std::string, window_label_impl()); }
std::expected<void, std::string> Webview::set_position(Point position) {
    // A bare comma would split the type into two macro arguments; QUORVY_COMMA turns into one only
    // after the arguments are separated.
    QUORVY_ON_MAIN_GET(std::expected<void QUORVY_COMMA std::string>, set_position_impl(position));
}
std::expected<void, std::string> Webview::set_size(Extent size) {
    size.width = std::max(size.width, 1.0);
    size.height = std::max(size.height, 1.0);
    QUORVY_ON_MAIN_GET(std::expected<void QUORVY_COMMA std::string>, set_size_impl(size));
}
void Webview::show() { QUORVY_ON_MAIN(show_impl()); }
void Webview::hide() { QUORVY_ON_MAIN(hide_impl()); }
void Webview::set_focus() { QUORVY_ON_MAIN(set_focus_impl()); }
void Webview::close() {
    // close_impl has run before the registry lets go. That may be the last reference, and on the
    // loop thread it is released at once, so nothing may touch this object after forget_webview.
    QUORVY_ON_MAIN(close_impl());
    app_.forget_webview(label());
}
std::expected<void, std::string> Webview::move_to(Window& window) {
    QUORVY_ON_MAIN_GET(std::expected<void QUORVY_COMMA std::string>, move_to_impl(window));
}
std::expected<void, std::string> Webview::navigate(const std::string& url) {
    QUORVY_ON_MAIN_GET(std::expected<void QUORVY_COMMA std::string>, navigate_impl(url));
}
void Webview::reload() { QUORVY_ON_MAIN(reload_impl()); }
std::expected<void, std::string> Webview::set_zoom(double factor) {
    // The negated test also refuses NaN, for which every ordered comparison is false; factor <= 0
    // would let it through.
    if (!(factor > 0)) return std::unexpected(std::string("the zoom factor must be above 0"));
    QUORVY_ON_MAIN_GET(std::expected<void QUORVY_COMMA std::string>, set_zoom_impl(factor));
}
std::string Webview::url() { QUORVY_ON_MAIN_GET(std::string, url_impl()); }
void Webview::eval(const std::string& script) { QUORVY_ON_MAIN(eval_impl(script, {})); }
void Webview::eval(const std::string& script, ScriptDone done) { QUORVY_ON_MAIN(eval_impl(script, std::move(done))); }

#undef QUORVY_ON_MAIN
#undef QUORVY_ON_MAIN_GET
#undef QUORVY_COMMA

// ---- application handle ------------------------------------------------------------

AppHandle::AppHandle(Context context, std::unique_ptr<Backend> backend, std::vector<std::string> args)
    : context_(std::move(context)),
      paths_(Paths::for_identifier(context_.config.identifier)),
      backend_(std::move(backend)),
      args_(std::move(args)) {}

void AppHandle::emit(const std::string& event, const json& payload, EventKind kind) {
    log()->debug("event {}", event);
    // Listeners are copied under the lock and called without it, so one may itself call listen,
    // unlisten or emit; the mutex is not recursive and would deadlock otherwise.
    std::vector<EventListener> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        // The map is ordered by id, so targets run in the order they were registered. If 1 and 3
        // listen for this event and 2 for another, 1 runs, then 3, then the pages get it.
        for (auto& [id, entry] : listeners_)
            if (entry.first == event) targets.push_back(entry.second);
    }
    for (auto& l : targets) {
        try {
            l(payload);
        } catch (const std::exception& e) {
            log()->warn("event listener for {} failed: {}", event, e.what());
        }
    }
    try {
        backend_->emit_to_webviews(event, payload, kind);
    } catch (const std::exception& e) {
        log()->warn("emit {} failed: {}", event, e.what());
    }
}

void AppHandle::emit_to_pages(const std::string& event, const json& payload) {
    log()->debug("page event {}", event);
    try {
        backend_->emit_to_webviews(event, payload, EventKind::kept);
    } catch (const std::exception& e) {
        log()->warn("emit {} failed: {}", event, e.what());
    }
}

ListenerId AppHandle::listen(const std::string& event, EventListener listener) {
    std::lock_guard lock(listeners_mutex_);
    // Ids count up from 1 and are not reused after unlisten, so an old id cannot remove a newer
    // listener.
    auto id = next_listener_++;
    listeners_.emplace(id, std::make_pair(event, std::move(listener)));
    return id;
}

// An unknown id is ignored. An emit that has already copied its targets may still call the removed
// listener, so what it refers to has to stay valid that long.
void AppHandle::unlisten(ListenerId id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

// The caller gets a reference of its own, which keeps the window object alive even if it is
// forgotten meanwhile.
std::shared_ptr<Window> AppHandle::get_window(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
    std::lock_guard lock(windows_mutex_);
    // A snapshot in label order: the caller can walk it without the lock while windows come and
    // go.
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [_, w] : windows_) out.push_back(w);
    return out;
}

std::expected<std::shared_ptr<Window>, std::string> AppHandle::create_window(const WindowConfig& config) {
    if (get_window(config.label)) return std::unexpected("a window with label `" + config.label + "` already exists");
    std::expected<std::shared_ptr<Window>, std::string> made = std::unexpected(std::string("not created"));
    // The cast holds only while every AppHandle is the base of an App; another derived class would
    // break it here and in exit.
    run_on_main_sync([&] { made = backend_->create_window(static_cast<App&>(*this), config); });
    if (made) {
        // Marked before registration, so forget_window cannot find it in the map and count it as a
        // window that keeps the application running.
        if (config.offscreen) (*made)->set_auxiliary(true);
        static_cast<App&>(*this).register_window(*made);
    }
    return made;
}

std::expected<std::shared_ptr<Window>, std::string> AppHandle::create_popup_window(const PopupConfig& config) {
    if (label_taken(config.label))
        return std::unexpected("a window or web view with label `" + config.label + "` already exists");
    std::expected<std::shared_ptr<Window>, std::string> made = std::unexpected(std::string("not created"));
    run_on_main_sync([&] { made = backend_->create_popup_window(static_cast<App&>(*this), config); });
    if (made) {
        (*made)->set_auxiliary(true);
        // Already auxiliary when it enters the map, so an open popup does not hold up the exit
        // once the last main window closes.
        static_cast<App&>(*this).register_window(*made);
    }
    return made;
}

std::shared_ptr<Webview> AppHandle::get_webview(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = webviews_.find(label);
    return it == webviews_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Webview>> AppHandle::webviews() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<Webview>> out;
    for (auto& [_, w] : webviews_) out.push_back(w);
    return out;
}

void AppHandle::register_webview(std::shared_ptr<Webview> webview) {
    std::lock_guard lock(windows_mutex_);
    // std::move is only a cast here; the pointer is taken in the assignment itself, after label()
    // has been read.
    webviews_[webview->label()] = std::move(webview);
}

void AppHandle::forget_webview(const std::string& label) {
    std::shared_ptr<Webview> gone;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = webviews_.find(label);
        if (it == webviews_.end()) return;
        // Moved out under the lock and released after it, since a destructor that came back for
        // windows_mutex_ would deadlock.
        gone = std::move(it->second);
        webviews_.erase(it);
    }
    // The web view goes away on the event-loop thread, where it was made.
    run_on_main([gone = std::move(gone)]() mutable { gone.reset(); });
}

bool AppHandle::label_taken(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    return windows_.contains(label) || webviews_.contains(label);
}

std::expected<std::shared_ptr<TrayIcon>, std::string> AppHandle::create_tray(TrayConfig config) {
    if (tray_by_id(config.id)) return std::unexpected("a tray icon with id `" + config.id + "` already exists");
    std::expected<std::shared_ptr<TrayIcon>, std::string> made = std::unexpected(std::string("not created"));
    run_on_main_sync([&] { made = backend_->create_tray(static_cast<App&>(*this), std::move(config)); });
    if (made) {
        std::lock_guard lock(windows_mutex_);
        // Keyed by the icon's own id, as config was handed over with std::move. windows_mutex_
        // guards trays_ as well.
        trays_[(*made)->id()] = *made;
    }
    return made;
}

std::shared_ptr<TrayIcon> AppHandle::tray_by_id(const std::string& id) const {
    std::lock_guard lock(windows_mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
}

std::expected<void, std::string> AppHandle::open_external(const std::string& url) {
    return backend_->open_external(url);
}

void AppHandle::run_on_main(std::function<void()> fn) {
    // On the loop thread fn has finished when this returns; from another thread it is only queued,
    // so fn has to own whatever it uses later.
    if (backend_->on_main_thread())
        fn();
    else
        backend_->post_main(std::move(fn));
}

void AppHandle::run_on_main_sync(const std::function<void()>& fn) {
    // Queuing and waiting here would hang: the thread that has to run fn would be the one blocked
    // on it.
    if (backend_->on_main_thread()) {
        fn();
        return;
    }
    // std::function needs a copyable target and a promise can only be moved, so it is shared. The
    // lambda's own reference also keeps it alive if the waiter wakes and returns while set_value
    // is still finishing.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    backend_->post_main([&fn, done] {
        try {
            fn();
        } catch (...) {
        }
        // Reached whether fn returned or threw; without it the waiting thread would never wake.
        done->set_value();
    });
    // The caller must not hold a lock that fn or earlier work on the loop needs, such as
    // windows_mutex_, or both threads wait for each other.
    fut.wait();
}

bool AppHandle::on_main_thread() const { return backend_->on_main_thread(); }

void AppHandle::exit(int code) {
    // From another thread this returns before the exit has been decided, so callers cannot take
    // the application as stopped afterwards.
    run_on_main([this, code] { static_cast<App&>(*this).request_exit(code); });
}

// ---- builder -----------------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
    // The name is copied first, as the next line moves the plugin away.
    plugin_names_.push_back(plugin.name);
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::on_page_load(std::function<void(AppHandle&, const PageLoadEvent&)> hook) {
    page_load_hooks_.push_back(std::move(hook));
    return *this;
}

Builder& Builder::on_window_event(std::function<void(AppHandle&, const WindowEvent&)> hook) {
    window_event_hooks_.push_back(std::move(hook));
    return *this;
}

Builder& Builder::on_navigation(std::function<NavigationDecision(AppHandle&, const NavigationRequest&)> hook) {
    navigation_hooks_.push_back(std::move(hook));
    return *this;
}

Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
    scheme_names_.push_back(scheme);
    schemes_.emplace_back(std::move(scheme), std::move(handler));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    // There is a single slot, so a second call replaces the handler, whereas the hook methods add
    // to a list.
    invoke_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::plugin_invoke_handler(InvokeHandler handler) {
    plugin_invoke_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(AppHandle&)> step) {
    setup_ = std::move(step);
    return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
}

const std::vector<std::string>& Builder::plugin_names() const { return plugin_names_; }
const std::vector<std::string>& Builder::scheme_names() const { return scheme_names_; }

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context, std::unique_ptr<Backend> backend) {
    if (!backend) return std::unexpected(std::string("no backend"));
    std::unique_ptr<App> app(new App(std::move(context), std::move(backend), args_));
    // finish_build moves hooks and handlers out of the builder, so a builder serves one build. On
    // failure the App is destroyed here and only the error gets out.
    if (auto r = app->finish_build(*this); !r) return std::unexpected(r.error());
    return app;
}

// ---- application -------------------------------------------------------------------

App::App(Context context, std::unique_ptr<Backend> backend, std::vector<std::string> args)
    : AppHandle(std::move(context), std::move(backend), std::move(args)) {}

std::expected<void, std::string> App::finish_build(Builder& b) {
    // State comes first, so that back-end init and plugin setup can already look it up.
    for (auto& register_state : b.pending_state_) register_state(*this);
    page_load_hooks_ = std::move(b.page_load_hooks_);
    window_event_hooks_ = std::move(b.window_event_hooks_);
    navigation_hooks_ = std::move(b.navigation_hooks_);
    for (auto& [name, handler] : b.schemes_) {
        // Refused so that a registered handler cannot take over the framework's own schemes.
        if (name == kAppScheme || name == kIpcScheme) return std::unexpected("the scheme " + name + " is reserved");
        schemes_.emplace(name, std::move(handler));
        scheme_names_.push_back(name);
    }
    invoke_handler_ = std::move(b.invoke_handler_);
    plugin_invoke_handler_ = std::move(b.plugin_invoke_handler_);
    setup_ = std::move(b.setup_);
    // init sees the registered schemes, hooks and handlers in place, but runs before plugin hooks
    // are added and before plugin setup.
    if (auto r = backend_->init(*this); !r) return r;
    // Plugin hooks go after the builder's own, and all are in place before the first plugin's
    // setup runs.
    for (auto& p : b.plugins_)
        if (p.on_navigation) navigation_hooks_.push_back(p.on_navigation);
    for (auto& p : b.plugins_) {
        if (!p.setup) continue;
        // Setup runs in registration order and the first failure stops the build, so later plugins
        // are not set up.
        if (auto r = p.setup(*this); !r) return std::unexpected("plugin " + p.name + " failed: " + r.error());
    }
    return {};
}

int App::run(RunEventHandler on_run_event) {
    on_run_event_ = std::move(on_run_event);
    // Blocks until the loop ends; exit_code_ has been stored by then if request_exit ended it.
    backend_->run_loop(*this);
    if (on_run_event_) {
        RunEvent ev;
        ev.kind = RunEvent::Kind::Exit;
        ev.code = exit_code_.load();
        on_run_event_(*this, ev);
    }
    // Comes after the Exit event, so its handler can still use the runtime.
    runtime_.shutdown();
    return exit_code_.load();
}

void App::loop_ready() {
    // A repeated call does nothing. The flag is set before any work, so a call made from within a
    // handler below returns too.
    if (ready_) return;
    ready_ = true;
    // Ready is sent before the configured windows exist and before setup_ has run, so its handler
    // cannot count on either.
    if (on_run_event_) {
        RunEvent ev;
        ev.kind = RunEvent::Kind::Ready;
        on_run_event_(*this, ev);
    }
    for (const auto& wc : context_.config.windows) {
        if (!wc.create) continue;
        // Calls the back end directly, without the thread hop of create_window, so loop_ready has
        // to run on the event-loop thread.
        auto made = backend_->create_window(*this, wc);
        if (!made) {
            std::fprintf(stderr, "failed to create window %s: %s\n", wc.label.c_str(), made.error().c_str());
            std::exit(1);
        }
        register_window(*made);
    }
    // Runs after the windows are registered, so the step can find them with get_window.
    if (setup_) {
        if (auto r = setup_(*this); !r) {
            std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
            // Started from the desktop's menu, nobody reads standard error: the
            // reason is shown as well, and the process ends once it is dismissed.
            // Until then the page's calls are refused, as nothing was set up.
            start_failed_ = true;
            MessageDialogRequest notice;
            notice.title = context_.config.product_name;
            notice.message = r.error();
            notice.kind = "error";
            notice.buttons = {"OK"};
            // The answer is ignored: a button or a plain dismissal, which carries no value, both
            // end the process with status 1.
            backend_->message_dialog(notice, [](const std::optional<std::string>&) { std::exit(1); });
        }
    }
}

void App::handle_invoke(InvokeRequest request, Resolver resolver) {
    if (start_failed_) {
        resolver.reject(json("Command " + request.cmd + " not allowed: the application did not start"));
        return;
    }
    const bool own = is_app_origin(request.origin);
    const bool plugin = request.cmd.starts_with("plugin:");
    if (plugin) {
        // A handler returns true when it has taken the call and will answer through the resolver,
        // now or later; false means it does not know the command. Plugin commands pass on whatever
        // their origin, with request.origin there for the handler to read.
        if (plugin_invoke_handler_ && plugin_invoke_handler_(*this, request, resolver)) return;
        resolver.reject(json("Command " + request.cmd + " not found"));
        return;
    }
    // The application's own commands are open to its own origin alone, so this has to stay ahead
    // of invoke_handler_.
    if (!own) {
        resolver.reject(json("Command " + request.cmd + " not allowed by ACL"));
        return;
    }
    if (invoke_handler_ && invoke_handler_(*this, request, resolver)) return;
    resolver.reject(json("Command " + request.cmd + " not found"));
}

bool App::has_scheme(const std::string& scheme) const { return schemes_.count(scheme) > 0; }

void App::handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder responder) {
    auto it = schemes_.find(scheme);
    if (it == schemes_.end()) {
        responder.respond(SchemeResponse{404, {}, "unknown scheme"});
        return;
    }
    // The handler need not answer before it returns: a copy of the responder shares the same Once.
    it->second(*this, std::move(request), responder);
}

SchemeResponse App::serve_asset(std::string_view url_path) const {
    if (!context_.assets) return SchemeResponse{404, {{"Content-Type", "text/plain"}}, "no front end"};
    // resolve_asset falls back to the front end's index page, so "not found" means that page is
    // missing too.
    auto found = resolve_asset(*context_.assets, url_path);
    if (!found) return SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
    SchemeResponse r;
    r.headers.emplace_back("Content-Type", found->mime);
    // The policy governs documents, so scripts, images and other assets go out without the header.
    if (found->html) r.headers.emplace_back("Content-Security-Policy", context_.config.security.csp);
    r.body = std::move(found->body);
    return r;
}

void App::page_load(const PageLoadEvent& event) {
    if (event.phase == PageLoadEvent::Phase::Finished) log()->info("window {} loaded {}", event.webview_label, event.url);
    for (auto& h : page_load_hooks_) h(*this, event);
}

void App::window_event(const WindowEvent& event) {
    for (auto& h : window_event_hooks_) h(*this, event);
}

bool App::navigation_allowed(const NavigationRequest& request) {
    // Hooks are asked in order and the first Deny ends the search, so later hooks may not see the
    // request. With no hooks everything is allowed.
    for (auto& h : navigation_hooks_)
        if (h(*this, request) == NavigationDecision::Deny) return false;
    return true;
}

void App::request_exit(std::optional<int> code) {
    if (on_run_event_) {
        RunEvent ev;
        ev.kind = RunEvent::Kind::ExitRequested;
        // No value means the last main window closed; exit(3) passes 3. The handler can tell the
        // two apart, while exit_code_ stores 0 for the first.
        ev.code = code;
        on_run_event_(*this, ev);
        // Read as soon as the handler returns, so it has to prevent the exit before then.
        if (ev.exit_prevented->load()) return;
    }
    // Stored before the loop is told to quit, because run reads it once the loop has ended.
    exit_code_.store(code.value_or(0));
    backend_->quit_loop();
}

void App::register_window(std::shared_ptr<Window> window) {
    std::lock_guard lock(windows_mutex_);
    windows_[window->label()] = std::move(window);
}

void App::forget_window(const std::string& label) {
    // Decided under the lock but acted on after it, as the handler that request_exit calls may use
    // get_window, which takes the same mutex. With one main window and one popup, forgetting the
    // main one leaves only an auxiliary window, so exit is requested; an empty map counts the
    // same.
    bool none_left = false;
    {
        std::lock_guard lock(windows_mutex_);
        windows_.erase(label);
        // Popups and off-screen hosts do not keep the application running.
        none_left = std::ranges::none_of(windows_, [](const auto& w) { return !w.second->auxiliary(); });
    }
    if (none_left) request_exit(std::nullopt);
}

std::expected<InvokeRequest, std::string> channel_call(std::string_view path, std::string_view content_type,
                                                       std::string body) {
    // Cut before decoding, so an encoded mark stays in the name: "a%3Fb?x" becomes "a%3Fb" and
    // then "a?b". A leading slash is not removed and would become part of the command.
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    InvokeRequest call;
    call.cmd = common::percent_decode(path);
    // A prefix test, so parameters after the media type do no harm. The bytes travel in call.bytes
    // and args is null.
    if (content_type.starts_with("application/octet-stream")) {
        call.bytes_payload = true;
        call.args = json();
        call.bytes = std::move(body);
    } else if (!body.empty()) {
        // An object that repeats a key is refused instead of one value silently winning. An empty
        // body skips parsing and leaves args at its default.
        auto args = common::parse_json(body, common::RepeatedKeys::refuse);
        if (!args) return std::unexpected("the command's arguments are not valid JSON: " + args.error());
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace quorvy::framework
