#include "framework/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "framework/gtk/backend_state.hpp"
#include "framework/gtk/child_webview.hpp"
#include "framework/gtk/gtk_window.hpp"
#include "framework/gtk/navigation_policy.hpp"

namespace quorvy::framework::gtk {

namespace {
auto log() { return common::logger("quorvy::framework::gtk"); }

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
    try {
        (*static_cast<Task*>(data))();
    } catch (const std::exception& e) {
        log()->error("main-thread task failed: {}", e.what());
    }
    return G_SOURCE_REMOVE;
}
}  // namespace

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(fn)),
                    [](gpointer data) { delete static_cast<Task*>(data); });
}

bool shows_app_origin(WebKitWebView* view) { return is_app_origin(origin_of(committed_uri(view))); }

std::string GtkBackend::State::label_of(WebKitWebView* view) const {
    if (!view) return {};
    for (auto* w : windows)
        if (w->web_view() == view) return w->label();
    for (auto* c : children)
        if (c->web_view() == view) return c->label();
    return {};
}

bool GtkBackend::State::is_app_view(WebKitWebView* view) const {
    if (!view) return false;
    for (auto* w : windows)
        if (w->web_view() == view) return w->serves_app();
    return false;
}

namespace {
// Downloads are per web context; the child web view that started one decides.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* state = static_cast<GtkBackend::State*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (auto* c : state->children) {
        if (c->web_view() != view || !c->handlers().on_download) continue;
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (!c->handlers().on_download(uri ? uri : "")) webkit_download_cancel(download);
        return;
    }
}

// The engine sizes a page's JavaScript heap from the machine's RAM: on a large
// machine it lets a flood of events leave hundreds of MiB of garbage before it
// collects, and the web process keeps what it reached. Sized as on a machine of
// at most 1 GiB and collected every 8 MiB of new objects, the console under the
// same flood stays within tens of MiB. A web process reads these from the
// environment it starts with: only the console's get them (a page the user
// opens in a child web view collects far more often with them, and runs
// slower), and a value the user set stands.
std::vector<std::string> console_heap_sizing() {
    constexpr std::uint64_t kRamSeen = std::uint64_t{1} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t ram = kRamSeen;
    if (pages > 0 && page > 0) ram = std::min(ram, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page));
    return {"JSC_forceRAMSize=" + std::to_string(ram), "JSC_largeHeapSize=" + std::to_string(std::uint64_t{8} << 20)};
}

// A web process measures its footprint by reading the whole of
// /proc/self/smaps, some 30 ms of CPU each time: once a minute rather than
// WebKit's every 30 s.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, 60);
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    return context;
}
}  // namespace

std::expected<std::shared_ptr<Window>, std::string> GtkBackend::create_popup_window(App&, const PopupConfig& config) {
    if (!on_main_thread()) return std::unexpected(std::string("windows are created on the event-loop thread"));
    return std::shared_ptr<Window>(GtkWebWindow::create_popup(*state_, config));
}

GtkBackend::GtkBackend() : state_(std::make_unique<State>()) {}

GtkBackend::~GtkBackend() {
    if (state_->context) g_object_unref(state_->context);
    if (state_->console_context) g_object_unref(state_->console_context);
}

std::expected<void, std::string> GtkBackend::init(App& app) {
    state_->app = &app;
    state_->main_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    limit_caret_blink();

    const auto data_dir = (app.paths().app_local_data / "webview").string();
    const auto cache_dir = (app.paths().app_cache / "webview").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    // One store for both: the console and the pages keep the data they had.
    state_->context = new_web_context(data);
    state_->console_context = new_web_context(data);
    // The store's network process serves both: asked to resolve a name, it
    // starts now, with the user's environment, not at the console's first load.
    webkit_web_context_prefetch_dns(state_->context, "localhost");
    g_object_unref(data);
    state_->console_env = console_heap_sizing();

    state_->page_events = std::make_shared<PageEventQueue>([](std::function<void()> fn) { post_to_main(std::move(fn)); },
                                                           PageEventQueue::Limits{});
    for (WebKitWebContext* context : {state_->console_context, state_->context}) {
        register_command_channel(*state_, context);
        register_uri_schemes(*state_, context);
        g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), state_.get());
    }
    return {};
}

std::expected<std::shared_ptr<Window>, std::string> GtkBackend::create_window(App&, const WindowConfig& config) {
    if (!on_main_thread()) return std::unexpected(std::string("windows are created on the event-loop thread"));
    return std::shared_ptr<Window>(GtkWebWindow::create(*state_, config));
}

void GtkBackend::run_loop(App& app) {
    if (state_->quit_requested.load()) return;
    g_idle_add(
        [](gpointer data) -> gboolean {
            static_cast<App*>(data)->loop_ready();
            return G_SOURCE_REMOVE;
        },
        &app);
    gtk_main();
}

void GtkBackend::quit_loop() {
    state_->quit_requested.store(true);
    if (state_->page_events) state_->page_events->close();
    post_to_main([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void GtkBackend::post_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread; }

void GtkBackend::emit_to_webviews(const std::string& event, const json& payload, EventKind kind) {
    if (!state_->page_events) return;
    // Data, not a script: the page parses the batch it pulled.
    std::string entry(1, '[');
    entry += json(event).dump(-1, ' ', false, json::error_handler_t::replace);
    entry += ',';
    entry += payload.dump(-1, ' ', false, json::error_handler_t::replace);
    entry += ']';
    state_->page_events->push(kind, std::move(entry), on_main_thread());
}

}  // namespace quorvy::framework::gtk
