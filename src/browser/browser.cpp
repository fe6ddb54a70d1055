// Tab web views: creation with the page scripts and hooks, placing, lookup by
// label, and the sign-in popups of user tabs.
#include "browser/browser.hpp"

#include <atomic>
#include <mutex>

#include "browser/agent_sweeper.hpp"
#include "browser/favicon.hpp"
#include "browser/state_event.hpp"
#include "browser/tabs.hpp"
#include "browser_url/url_guard.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "framework/window.hpp"

namespace quorvy::browser {

namespace {

auto log() { return common::logger("quorvy::browser"); }

// Held only while g_links is copied or replaced, never while one of its functions runs.
std::mutex g_links_mutex;
AgentLinks g_links;
// Counts the popup windows made so far; popup_window turns it into unique labels.
std::atomic<std::uint64_t> g_popups{0};


// An address that does not parse is refused, just like one the guard rejects.
bool guard_allows(const std::string& address) {
    auto parsed = url::parse(address);
    return parsed && url_guard::allowed(*parsed);
}

// Used for logging a blocked address without writing the address itself. When parsing fails, the
// text before the first colon stands in: "FOO:bar" gives "foo", and text with no colon gives an
// empty string.
std::string scheme_of(const std::string& address) {
    if (auto parsed = url::parse(address)) return parsed->scheme;
    auto colon = address.find(':');
    return colon == std::string::npos ? std::string() : common::ascii_lower(address.substr(0, colon));
}

// Lower case because may_open_popup compares against lower-case hosts; empty when the address does
// not parse or has no host.
std::string host_of(const std::string& address) {
    auto parsed = url::parse(address);
    return parsed && parsed->host ? common::ascii_lower(*parsed->host) : std::string();
}

// What every hook of one tab knows.
struct HookContext {
    // A bare pointer: the app handle must outlive every web view whose hooks hold this context.
    framework::AppHandle* app;
    std::string tab_id;
    Owner owner;
    std::optional<std::string> owner_key;  // agent tabs only

    // The common start of each state event: whose tab it is. A hook then sets just the fields it
    // has news about.
    BrowserState state() const {
        BrowserState s;
        s.tab_id = tab_id;
        s.owner = owner_key;
        return s;
    }
};

// Returning false stops the navigation. The event with loading = false goes out first, so that a
// listener does not go on showing the tab as loading.
bool on_navigation(const HookContext& c, const std::string& address) {
    if (guard_allows(address)) return true;
    log()->warn("browser: blocked navigation to scheme {}", scheme_of(address));
    auto s = c.state();
    s.loading = false;
    emit_state(*c.app, s);
    return false;
}

// Runs for both phases of a load: each reports the address, but the icon search waits for
// Finished, when the page's script can look at a loaded document.
void on_page_load(const HookContext& c, framework::PageLoadEvent::Phase phase, const std::string& address) {
    const bool finished = phase == framework::PageLoadEvent::Phase::Finished;
    auto s = c.state();
    s.url = address;
    s.loading = !finished;
    emit_state(*c.app, s);
    if (!finished) return;
    // The tab may have been closed in the meantime; without a view there is nothing to search.
    if (auto view = view_of(*c.app, c.tab_id)) favicon::find(*c.app, *view, c.tab_id, c.owner_key, address);
}

void on_title(const HookContext& c, const std::string& title) {
    auto s = c.state();
    s.title = title;
    emit_state(*c.app, s);
}

// Returns true only when popup_window made a window. In every other case the page gets no window,
// and an address that is still wanted is opened as a tab by other means.
bool on_new_window(const HookContext& c, const framework::NewWindowRequest& request) {
    if (!guard_allows(request.url)) return false;
    if (c.owner.is_agent()) {
        const auto host = host_of(request.url);
        // A copy, so the links mutex is free again while may_open_popup runs.
        const auto agent = agent_links();
        // Both functions must be set, since calling an empty std::function throws. With either one
        // missing the popup is refused.
        if (agent.may_open_popup && agent.open_tab_as && agent.may_open_popup(c.owner, host)) {
            // The tab is opened on the blocking pool after this hook has returned, so owner,
            // address and function are captured by value; the request may be gone by then.
            c.app->runtime().spawn_blocking([app = c.app, owner = c.owner, address = request.url, open = agent.open_tab_as] {
                if (auto opened = open(*app, owner, address); !opened)
                    log()->warn("browser: an agent page's popup was not opened: {}", opened.error());
            });
        } else {
            log()->info("browser: an agent page's popup to {} refused (site not allowed for {})", host,
                        c.owner.key());
        }
        return false;
    }
    // A window size marks a real popup, such as a sign-in window. Without a size, or when the
    // window cannot be made, the request falls through to the tab path below.
    if (request.features.size) {
        auto popup = popup_window(*c.app, request.url, request);
        if (popup) return true;
        log()->warn("browser: popup failed, opening a tab instead: {}", popup.error());
    }
    std::string id;
    {
        // The inner scope releases the registry before the event is emitted, so a listener that
        // uses the registry cannot block on this lock.
        auto registry = tabs::TABS().lock_ignoring_poison();
        id = registry->next_id();
    }
    // Only an id is reserved and announced here. The web view comes later, when browser_show is
    // called with that id and finds no view for it.
    common::json::Json payload = common::json::Json::object();
    payload["tabId"] = id;
    payload["url"] = request.url;
    c.app->emit(std::string(kTabOpenedEvent), payload);
    return false;
}

// Installed by create_in for agent tabs only. The log gets the host, not the full address.
bool on_download(const std::string& address) {
    log()->info("browser: an agent page's download was refused ({})", host_of(address));
    return false;
}

}  // namespace

// Returns a copy, so callers run the functions without holding the mutex, and a later
// set_agent_links does not change a copy already taken.
AgentLinks agent_links() {
    std::lock_guard lock(g_links_mutex);
    return g_links;
}

void set_agent_links(AgentLinks agent) {
    std::lock_guard lock(g_links_mutex);
    g_links = std::move(agent);
}

// If the move fails, the size is left alone and the error is returned. A collapsed area of 0 x 0
// becomes 1 x 1.
std::expected<void, std::string> place(framework::Webview& view, const Bounds& b) {
    if (auto moved = view.set_position({b.x, b.y}); !moved) return moved;
    return view.set_size({std::max(b.width, 1.0), std::max(b.height, 1.0)});
}

std::expected<WebviewPtr, std::string> create_in(framework::AppHandle& app, framework::Window& window,
                                                 const std::string& tab_id, const url::Url& address,
                                                 const Bounds& b, const Owner& owner) {
    framework::WebviewConfig config;
    config.label = tabs::label_of(tab_id);
    config.url = address.href();
    config.position = {b.x, b.y};
    // The same lower limit as in place(), so a tab created in a collapsed area also starts at 1 x
    // 1 or more.
    config.size = {std::max(b.width, 1.0), std::max(b.height, 1.0)};
    config.page_scripts.emplace_back(page_scripts::new_tab_links());
    config.page_scripts.emplace_back(page_scripts::scrollbars());
    // One context is shared by all the hooks below and lives as long as any of them. owner_key
    // stays empty for a user tab, which is how state events tell the two kinds apart.
    auto context = std::make_shared<HookContext>(
        HookContext{&app, tab_id, owner, owner.is_agent() ? std::optional<std::string>(owner.key()) : std::nullopt});
    if (owner.is_agent()) {
        config.page_scripts.emplace_back(page_scripts::agent_lockdown());
        config.handlers.on_download = on_download;
        // Only agent tabs of kind Run get this script; other agent tabs keep their dialogs as they
        // are.
        if (owner.kind() == Owner::Kind::Run) config.page_scripts.emplace_back(page_scripts::headless_dialogs());
        // The lockdown script cannot reach cross-origin frames; the engine refuses them too.
        config.deny_permissions = true;
    } else {
        // For user tabs only; agent tabs get the lockdown script instead.
        config.page_scripts.emplace_back(page_scripts::passkey_bridge());
    }
    // These four hooks are installed for every owner; on_navigation and on_new_window apply the
    // address guard to user and agent tabs alike.
    config.handlers.on_navigation = [context](const std::string& u) { return on_navigation(*context, u); };
    config.handlers.on_page_load = [context](framework::PageLoadEvent::Phase phase, const std::string& u) {
        on_page_load(*context, phase, u);
    };
    config.handlers.on_title = [context](const std::string& title) { on_title(*context, title); };
    config.handlers.on_new_window = [context](const framework::NewWindowRequest& r) {
        return on_new_window(*context, r);
    };
    return window.add_webview(config);
}

std::expected<WebviewPtr, std::string> create(framework::AppHandle& app, const std::string& tab_id,
                                              const url::Url& address, const Bounds& bounds) {
    auto main = app.get_window(std::string(kMainWindow));
    if (!main) return std::unexpected(std::string(kMainWindowMissing));
    return create_in(app, *main, tab_id, address, bounds, Owner::user());
}

// Null when no web view carries the tab's label, so callers test the result before use.
WebviewPtr view_of(framework::AppHandle& app, std::string_view tab_id) { return app.get_webview(tabs::label_of(tab_id)); }

WebviewPtr active_view(framework::AppHandle& app) {
    auto tab = tabs::active_tab();
    return tab ? view_of(app, *tab) : nullptr;
}

std::expected<std::shared_ptr<framework::Window>, std::string> popup_window(
    framework::AppHandle& app, const std::string& address, const framework::NewWindowRequest& request) {
    framework::PopupConfig config;
    // fetch_add returns the old value, so the first popup gets number 1, the second 2, and numbers
    // are not reused while the program runs.
    config.label = std::string(kPopupPrefix) + std::to_string(g_popups.fetch_add(1) + 1);
    config.url = address;
    auto parsed = url::parse(address);
    // An address without a usable host would leave the window with no title, hence the fixed text.
    config.title = parsed && parsed->host && !parsed->host->empty() ? *parsed->host : "Sign in";
    config.position = request.features.position;
    config.size = request.features.size;
    config.related = request.related;
    // A popup has no tab id, so it sends no state events; its navigations pass through the address
    // guard alone.
    config.on_navigation = guard_allows;
    return app.create_popup_window(config);
}

// Blocks until the icon threads have ended. The wait is short because join_all makes running
// fetches give up at their next progress check.
void shutdown() {
    sweeper::shutdown();
    favicon::icon_threads().join_all();
}

}  // namespace quorvy::browser

namespace quorvy::common {
Result<browser::Bounds> FromJson<browser::Bounds>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    browser::Bounds b;
    // The first error from read_fields is passed on, so a half-filled Bounds never reaches the
    // caller.
    if (auto ok = read_fields(v, field_into("x", b.x), field_into("y", b.y), field_into("width", b.width),
                              field_into("height", b.height));
        !ok)
        return std::unexpected(ok.error());
    return b;
}
}  // namespace quorvy::common
