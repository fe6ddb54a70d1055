/*
 * Opens, shows and closes the browser tabs that belong to agents, and reports changes to the front
 * end as events. An opening first reserves an id in the registry, then creates the web view in the
 * hidden host window, and gives the id back if a step fails. display() parks the view shown before
 * and moves the wanted one into the main window. Closing goes through close_owner(), which
 * release(), sign_out() and the sweeper call. The displayed tab, release times and end records are
 * process-wide tables with their own locks, and window work runs without the registry lock.
 */
#include "browser/agent_tabs.hpp"

#include <mutex>
#include <unordered_map>

#include "browser/agent_gate.hpp"
#include "browser/agent_sweeper.hpp"
#include "common/guarded.hpp"
#include "framework/app_handle.hpp"
#include "framework/window.hpp"

namespace quorvy::browser::agent_tabs {

namespace {

constexpr Bounds kHostBounds{0, 0, kHostWidth, kHostHeight};

// Allocated once and never destroyed, like the three below, so a thread still running while
// statics are torn down can use it.
common::Guarded<std::optional<std::string>>& DISPLAYED() {
    static auto* v = new common::Guarded<std::optional<std::string>>();
    return *v;
}
// Held across a whole swap, so two display() calls cannot interleave their moves between the
// windows.
std::mutex& FLIP() {
    static auto* m = new std::mutex();
    return *m;
}
// Clock time at which a released browser is to close. The entry goes when the owner opens a tab
// again or is closed.
common::Guarded<std::unordered_map<Owner, std::uint64_t, owner::OwnerHash>>& RELEASE_AT() {
    static auto* v = new common::Guarded<std::unordered_map<Owner, std::uint64_t, owner::OwnerHash>>();
    return *v;
}
// Keyed by owner.key(): how the owner's last browser ended, kept until it opens a tab again.
common::Guarded<std::unordered_map<std::string, Ended>>& ENDED() {
    static auto* v = new common::Guarded<std::unordered_map<std::string, Ended>>();
    return *v;
}

auto registry() { return tabs::TABS().lock_ignoring_poison(); }

// Takes flip's place for its caller: the caller holds flip.
void undisplay_now(framework::AppHandle& app) {
    std::optional<std::string> id;
    {
        // The id is taken out and the lock dropped before the view is touched. If the view is
        // already gone, nothing stays marked as displayed.
        auto shown = DISPLAYED().lock_ignoring_poison();
        id = std::exchange(*shown, std::nullopt);
    }
    if (!id) return;
    auto view = browser::view_of(app, *id);
    auto host = host_window(app);
    if (!view || !host) return;
    (void)view->move_to(**host);
    (void)place(*view, kHostBounds);
    view->show();
}

void undo_reserve(const std::string& id) { registry()->remove(id); }

}  // namespace

std::string tab_limit_text() {
    return "This browser already has " + std::to_string(kTabLimit) +
           " tabs open. Close one (or navigate an open tab) first.";
}
std::string run_limit_text() {
    return "At most " + std::to_string(kRunLimit) +
           " scheduled runs can use a browser at once. Try again when one has finished.";
}
std::string chat_limit_text() {
    return "At most " + std::to_string(kChatLimit) +
           " chats can use their own browser at once. Close a chat's browser (its Browser pane) or wait until one is "
           "idle.";
}

Json AgentBrowser::to_json() const {
    Json out = Json::object();
    out["owner"] = owner;
    Json list = Json::array();
    for (const auto& t : tabs) {
        Json tab = Json::object();
        tab["id"] = t.id;
        tab["url"] = t.url;
        tab["current"] = t.current;
        list.push_back(std::move(tab));
    }
    out["tabs"] = std::move(list);
    out["shown"] = shown ? Json(*shown) : Json(nullptr);
    out["paused"] = paused;
    if (ended) {
        Json e = Json::object();
        e["url"] = ended->url;
        e["snapshot"] = nullptr;
        e["at"] = ended->at;
        e["reason"] = ended->reason;
        out["ended"] = std::move(e);
    } else {
        out["ended"] = nullptr;
    }
    return out;
}

std::atomic<std::uint64_t>& IDLE_MINUTES() {
    static std::atomic<std::uint64_t> minutes{15};
    return minutes;
}

void touch(const Owner& owner) {
    if (owner.is_user()) return;
    const auto now = owner::now_ms();
    registry()->last_used[owner] = now;
}

std::expected<std::shared_ptr<framework::Window>, std::string> host_window(framework::AppHandle& app) {
    if (auto found = app.get_window(std::string(kHostLabel))) return found;
    framework::WindowConfig config;
    config.label = std::string(kHostLabel);
    config.title = std::string(kHostTitle);
    config.width = kHostWidth;
    config.height = kHostHeight;
    config.x = -32000;
    config.y = -32000;
    config.offscreen = true;
    config.visible = false;
    config.decorations = false;
    config.focus = false;
    config.focusable = false;
    config.skip_taskbar = true;
    auto made = app.create_window(config);
    // Two openings may race to build it: the loser finds the winner's.
    if (!made)
        if (auto found = app.get_window(std::string(kHostLabel))) return found;
    return made;
}

// There are three results: a refusal from the registry, an empty Found when no tab resolves or its
// web view is not there, or the id with its view. Callers must test for the empty one separately.
std::variant<Found, tabs::TabRefusal> view_of(framework::AppHandle& app, const Owner& owner,
                                              const std::optional<std::string>& tab_id) {
    auto resolved = registry()->resolve(owner, tab_id);
    if (auto* refusal = std::get_if<tabs::TabRefusal>(&resolved)) return *refusal;
    const auto& id = std::get<std::optional<std::string>>(resolved);
    if (!id) return Found{};
    auto view = browser::view_of(app, *id);
    if (!view) return Found{};
    return Found{std::pair{*id, view}};
}

// The lock must span counting and inserting: otherwise two openings could both count 3 tabs and
// both become the fourth.
std::expected<std::string, std::string> reserve_tab(tabs::Tabs& r, const Owner& owner, bool make_current,
                                                    std::uint64_t now) {
    std::size_t mine = 0;
    for (const auto& id : r.order)
        if (r.owner_of(id) == owner) ++mine;
    if (mine >= kTabLimit) return std::unexpected(tab_limit_text());
    // Only an owner's first tab is checked against the browser limits. With three runs holding
    // browsers a fourth run is refused, while those three may still add tabs up to four each.
    // Kinds other than Run count as chats.
    if (mine == 0) {
        const bool run = owner.kind() == Owner::Kind::Run;
        std::size_t alike = 0;
        for (const auto& [other, used] : r.agent_owners())
            if ((other.kind() == Owner::Kind::Run) == run) ++alike;
        if (run && alike >= kRunLimit) return std::unexpected(run_limit_text());
        if (!run && alike >= kChatLimit) return std::unexpected(chat_limit_text());
    }
    std::string id = r.next_id();
    r.order.push_back(id);
    r.owners.insert_or_assign(id, owner);
    // An owner without a current tab gets this one even when make_current is false, so calls that
    // name no tab have one to act on.
    if (make_current || !r.current.contains(owner)) r.current.insert_or_assign(owner, id);
    r.last_used.insert_or_assign(owner, now);
    return id;
}

std::expected<std::pair<std::string, WebviewPtr>, std::string> open_tab_as(framework::AppHandle& app,
                                                                           const Owner& owner, const url::Url& address,
                                                                           bool make_current) {
    if (owner.is_user()) return std::unexpected(std::string(kNotAgent));
    if (owner::is_blocked(owner)) return std::unexpected(std::string(kClosedForGood));
    const auto now = owner::now_ms();
    // The lock lasts for this statement only. The id already counts against the limits while the
    // slower window work runs, so each failure below must give it back.
    auto reserved = reserve_tab(*registry(), owner, make_current, now);
    if (!reserved) return std::unexpected(reserved.error());
    const auto& id = *reserved;
    auto host = host_window(app);
    if (!host) {
        undo_reserve(id);
        return std::unexpected(host.error());
    }
    // The view starts blank and is sent to the real address only after create_in() has succeeded,
    // so a failure there never loads the page.
    auto view = create_in(app, **host, id, *url::parse("about:blank"), kHostBounds, owner);
    if (!view) {
        undo_reserve(id);
        return std::unexpected(view.error());
    }
    if (auto went = (*view)->navigate(address.href()); !went) {
        (*view)->close();
        undo_reserve(id);
        return std::unexpected(std::string(kNotSecured) + went.error());
    }
    // The owner is in use again. If the old release time stayed, the sweeper would close this new
    // tab when it came due.
    RELEASE_AT().lock_ignoring_poison()->erase(owner);
    ENDED().lock_ignoring_poison()->erase(owner.key());
    emit_tabs(app, owner);
    sweeper::start(app);
    return std::pair{id, *view};
}

std::expected<void, std::string> open_popup_tab(framework::AppHandle& app, const Owner& owner,
                                                const std::string& address) {
    auto parsed = url::parse(address);
    if (!parsed) return std::unexpected(std::string(kCantOpen));
    auto opened = open_tab_as(app, owner, *parsed, false);
    if (!opened) return std::unexpected(opened.error());
    return {};
}

AgentBrowser browser_of(framework::AppHandle& app, const Owner& owner) {
    std::vector<std::string> ids;
    std::optional<std::string> current;
    {
        auto r = registry();
        for (const auto& id : r->order)
            if (r->owner_of(id) == owner) ids.push_back(id);
        if (auto c = r->current.find(owner); c != r->current.end()) current = c->second;
    }
    AgentBrowser out;
    out.owner = owner.key();
    for (const auto& id : ids) {
        auto view = browser::view_of(app, id);
        // A tab that is reserved but has no view yet is left out of the list, though it counts
        // against the tab limit.
        if (!view) continue;
        out.tabs.push_back({id, view->url(), current == id});
    }
    // Set only when the displayed tab is one of this owner's; another owner's tab on screen leaves
    // it empty.
    if (auto shown = displayed())
        for (const auto& t : out.tabs)
            if (t.id == *shown) out.shown = *shown;
    out.paused = agent::GATE().is_paused(out.owner);
    auto ended = ENDED().lock_ignoring_poison();
    if (auto e = ended->find(out.owner); e != ended->end()) out.ended = e->second;
    return out;
}

void emit_tabs(framework::AppHandle& app, const Owner& owner) {
    app.emit(std::string(kTabsEvent), browser_of(app, owner).to_json());
}

std::expected<std::optional<std::string>, std::string> display(framework::AppHandle& app, const Owner& owner,
                                                               const std::optional<std::string>& tab_id,
                                                               const Bounds& bounds) {
    std::lock_guard flip(FLIP());
    auto found = view_of(app, owner, tab_id);
    if (auto* refusal = std::get_if<tabs::TabRefusal>(&found))
        return std::unexpected(std::string(tabs::refusal_text(*refusal)));
    auto& tab = std::get<Found>(found);
    // With no tab to show, whatever is on screen stays there.
    if (!tab) return std::optional<std::string>();
    const auto& [id, view] = *tab;
    // Asking for the tab already on screen only places it at the new bounds: no move between
    // windows and no tabs event.
    const bool changed = displayed() != id;
    if (changed) {
        // The old view leaves first, so two agent views never share the main window. If the main
        // window is missing or the move fails, nothing is displayed afterwards.
        undisplay_now(app);
        auto main = app.get_window(std::string(kMainWindow));
        if (!main) return std::unexpected(std::string(kMainWindowMissing));
        if (auto moved = view->move_to(*main); !moved) return std::unexpected(moved.error());
        *DISPLAYED().lock_ignoring_poison() = id;
    }
    // The id is recorded by now, so even if placing fails a later undisplay finds the view and
    // moves it back.
    if (auto placed = place(*view, bounds); !placed) return std::unexpected(placed.error());
    view->show();
    registry()->set_current(owner, id);
    if (changed) emit_tabs(app, owner);
    return std::optional<std::string>(id);
}

void undisplay_of(framework::AppHandle& app, const std::optional<Owner>& owner) {
    std::lock_guard flip(FLIP());
    if (!owner) {
        undisplay_now(app);
        return;
    }
    // A request for one owner leaves another owner's displayed tab alone.
    if (displayed_owner() == owner) undisplay_now(app);
}

std::optional<std::string> displayed() { return *DISPLAYED().lock_ignoring_poison(); }

bool is_displayed(const std::string& tab_id) { return displayed() == tab_id; }

// Takes the registry lock while holding the displayed one, so it must not be called with the
// registry locked: that reverses the lock order and can deadlock.
std::optional<Owner> displayed_owner() {
    auto shown = DISPLAYED().lock_ignoring_poison();
    if (!*shown) return std::nullopt;
    return registry()->owner_of(**shown);
}

// Closes all of the owner's tabs and announces it. It does not block the owner, who may open a tab
// again unless blocked elsewhere.
void close_owner(framework::AppHandle& app, const Owner& owner, bool keep_record, const std::string& reason) {
    std::vector<std::string> ids;
    std::optional<std::string> current;
    {
        auto r = registry();
        for (const auto& id : r->order)
            if (r->owner_of(id) == owner) ids.push_back(id);
        if (auto c = r->current.find(owner); c != r->current.end()) current = c->second;
    }
    // Without tabs there is nothing to announce, so no record is written and no event sent; only a
    // leftover release time is dropped.
    if (ids.empty()) {
        RELEASE_AT().lock_ignoring_poison()->erase(owner);
        return;
    }
    if (keep_record) {
        std::string address;
        // The address has to be read before the views are closed below. It stays empty when the
        // current tab has no view.
        if (current)
            if (auto view = browser::view_of(app, *current)) address = view->url();
        ENDED().lock_ignoring_poison()->insert_or_assign(owner.key(), Ended{address, owner::now_ms(), reason});
    }
    for (const auto& id : ids) {
        {
            // Cleared before the view closes, so displayed() does not go on naming a closed tab.
            auto shown = DISPLAYED().lock_ignoring_poison();
            if (*shown == id) shown->reset();
        }
        if (auto view = browser::view_of(app, id)) view->close();
        registry()->remove(id);
    }
    RELEASE_AT().lock_ignoring_poison()->erase(owner);
    // A pause does not outlive the browser: the owner's next one starts unpaused.
    agent::GATE().set_paused(owner.key(), false);
    // Sent after the record is stored and the tabs are removed, so the payload already carries
    // both.
    emit_tabs(app, owner);
    Json closed = Json::object();
    closed["owner"] = owner.key();
    closed["reason"] = reason;
    app.emit(std::string(kClosedEvent), closed);
}

// A run is blocked before anything else, so open_tab_as() refuses it new tabs while the old ones
// are closed or kept. A chat is not blocked; opening a tab again cancels its release.
void release(framework::AppHandle& app, const Owner& owner, std::uint64_t keep_ms) {
    if (owner.kind() == Owner::Kind::Run) owner::block(owner);
    agent::set_auto(owner.key(), 0);
    agent::GATE().stop(owner.key());
    if (keep_ms == 0) {
        close_owner(app, owner, owner.kind() == Owner::Kind::Run, "ended");
        return;
    }
    bool has_tab = false;
    {
        auto r = registry();
        for (const auto& id : r->order)
            if (r->owner_of(id) == owner) has_tab = true;
    }
    // At now 1,000,000 a keep time of 60,000 gives 1,060,000. The first sweep at or after that
    // closes the browser, or a later one if the user is looking at it then. An owner without tabs
    // gets no entry, as there is nothing to close.
    if (has_tab) RELEASE_AT().lock_ignoring_poison()->insert_or_assign(owner, owner::now_ms() + keep_ms);
}

// New activity is cut off first: the signed-out flag is set, known runs are blocked, auto-allow
// windows are cleared and waiting questions are stopped. Only then are the browsers closed,
// without end records.
void sign_out(framework::AppHandle& app) {
    auto& sessions = owner::sessions();
    sessions.set_signed_out(true);
    for (const auto& [session, run] : sessions.session_runs()) sessions.block(run);
    agent::clear_auto();
    agent::GATE().stop(std::nullopt);
    undisplay_of(app, std::nullopt);
    auto owners = registry()->agent_owners();
    for (const auto& [owner, used] : owners) {
        // Covers a run that has a browser but was not listed by session_runs() above.
        if (owner.kind() == Owner::Kind::Run) sessions.block(owner);
        close_owner(app, owner, false, "signed out");
    }
    sessions.block_all_sessions();
}

// Returns a copy, so the sweeper can walk it while close_owner() erases entries from the table.
std::vector<std::pair<Owner, std::uint64_t>> releases() {
    auto r = RELEASE_AT().lock_ignoring_poison();
    return {r->begin(), r->end()};
}

}  // namespace quorvy::browser::agent_tabs

namespace quorvy::browser {

std::expected<std::string, std::string> open_in_new_tab(framework::AppHandle& app, const url::Url& address) {
    const auto caller = owner::caller::read();
    if (caller.is_agent()) {
        auto opened = agent_tabs::open_tab_as(app, caller, address, true);
        if (!opened) return std::unexpected(opened.error());
        return opened->first;
    }
    // For the user only an id is drawn and announced; no web view is created here.
    const auto id = tabs::TABS().lock_ignoring_poison()->next_id();
    common::json::Json payload = common::json::Json::object();
    payload["tabId"] = id;
    payload["url"] = address.href();
    app.emit(std::string(kTabOpenedEvent), payload);
    return id;
}

}  // namespace quorvy::browser
