/*
 * Starts and stops the local MCP server and keeps its shared state in step with the thread that
 * serves it. start_server checks sign-in and token, binds the port, gathers the parts a request
 * needs into a provider, and launches the serving thread; stop_server takes those parts out of the
 * state and winds them down. Locks are taken in one order: the lifecycle lock, then the state
 * lock, then the activity or limiter lock. Threads are joined without the state lock, because the
 * serving thread may need it to finish. Autostart runs the same start on background threads that
 * must be joined before the application ends.
 */
#include <mutex>
#include <thread>
#include <vector>

#include "browser/owner.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "mcp/server/client_agent.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/settings.hpp"
#include "mcp/host/token_mint.hpp"
#include "mcp/server/transport.hpp"
#include "sync/db/db.hpp"

namespace quorvy::mcp {

// While set, start_server refuses with CONFIRM_AGAIN. It is atomic because it is read without the
// state lock, from autostart threads too.
std::atomic<bool> SIGN_IN_REQUIRED{false};

namespace {

auto log() { return common::logger("quorvy::mcp"); }

// Serialises whole starts and stops, outside the state lock: two starts at
// once bind once, and a losing start never writes over the serving run's record.
std::mutex& lifecycle_lock() {
    static std::mutex lock;
    return lock;
}

// Neither this holder nor its setter takes a lock, so the hooks belong in place before any start
// can run on another thread. Both hooks are optional and are tested before each call.
TerminalHooks& terminal_hooks() {
    static TerminalHooks hooks;
    return hooks;
}

// The three host factories are called anew on every start. One that was never set leaves a null
// host in NativeHosts.
std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)>& browser_host() {
    static std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make;
    return make;
}
std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)>& media_host() {
    static std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make;
    return make;
}
std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)>& agents_host() {
    static std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make;
    return make;
}

// A database that cannot be opened, an owner that cannot be read and an absent owner all count as
// signed out; so does an owner that is not a user.
bool signed_in(const framework::AppHandle& app) {
    auto db = sync::account_db(app);
    if (!db) return false;
    auto owner = (*db)->current_owner();
    return owner && *owner && (*owner)->is_user();
}

// Version 1.4.0 with pre "beta.2" and build "7" gives "1.4.0-beta.2+7"; blank parts leave out
// their separator as well.
std::string version_text(const framework::AppHandle& app) {
    const auto& v = app.context().package.version;
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) out += "-" + v.pre;
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

// Keeps the reason in last_error, where status queries and why_unavailable find it, and returns
// the same text. If the state cannot be locked, the caller still gets the error.
std::unexpected<std::string> fail_with(const SharedState& state, std::string text) {
    if (auto locked = lock(*state)) (*locked)->last_error = text;
    return std::unexpected(std::move(text));
}

// What is left of a run whose loop ended by itself: its thread is joined and
// its approvals and streams retired before a new run starts.
void end_failed_run(const SharedState& state) {
    std::optional<std::thread> serving;
    std::shared_ptr<terminal_approval::Approvals> approvals;
    std::shared_ptr<subscriptions::SubscriptionHub> hub;
    {
        auto locked = lock(*state);
        // Not running while a thread is still held is the mark of a run that ended by itself;
        // after a normal stop the thread has already been taken out.
        if (!locked || (*locked)->running || !(*locked)->server_thread) return;
        serving = std::exchange((*locked)->server_thread, std::nullopt);
        approvals = std::exchange((*locked)->approvals, nullptr);
        hub = std::exchange((*locked)->subscriptions, nullptr);
        (*locked)->launch_tokens.reset();
    }
    if (approvals && terminal_hooks().stop) terminal_hooks().stop(approvals);
    if (hub) hub->retire();
    // Joined after the state lock is released: the old thread may still be inside its own locked
    // block, and waiting for it with the lock held would never end.
    if (serving->joinable()) serving->join();
}

}  // namespace

// Destroying a std::thread that is still joinable ends the process, so a server that was never
// stopped is told to stop and waited for here. The serving thread holds the state only weakly and
// so does not keep it from getting here.
McpState::~McpState() {
    if (server_thread && server_thread->joinable()) {
        stop_flag->store(true);
        server_thread->join();
    }
}

Json McpStatus::to_json() const {
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["running"] = running;
    out["port"] = opt(port);
    out["lastError"] = opt(last_error);
    // The endpoint needs both the running flag and a port; otherwise it is null, even if one of
    // them is left over.
    out["endpoint"] = running && port ? Json("http://127.0.0.1:" + std::to_string(*port) + "/mcp") : Json(nullptr);
    out["lastAgentAt"] = opt(last_agent_at);
    out["lastRejectedAt"] = opt(last_rejected_at);
    return out;
}

McpState init_state() { return McpState{}; }

void set_terminal_hooks(TerminalHooks hooks) { terminal_hooks() = std::move(hooks); }
void set_browser_host(std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make) {
    browser_host() = std::move(make);
}
void set_media_host(std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make) {
    media_host() = std::move(make);
}
void set_agents_host(std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make) {
    agents_host() = std::move(make);
}

std::expected<LockedState, std::string> lock(common::Guarded<McpState>& state) {
    auto locked = state.lock("mcp state");
    if (!locked) return std::unexpected(std::string(LOCK_POISONED));
    return locked;
}

// Takes the activity lock while the caller holds the state lock, so code that holds the activity
// lock must not ask for the state. If the log is absent or cannot be locked, the two times stay
// unset and the rest of the status is still filled in.
McpStatus status_of(LockedState& locked) {
    McpStatus status;
    if (locked->activity)
        if (auto log = locked->activity->lock("activity log")) {
            status.last_agent_at = (*log)->last_agent_at;
            status.last_rejected_at = (*log)->last_rejected_at;
        }
    status.running = locked->running;
    status.port = locked->port;
    status.last_error = locked->last_error;
    return status;
}

// Gives null when the application has no MCP state registered; callers test for that before
// locking.
SharedState state_of(const framework::AppHandle& app) {
    auto* state = app.try_state<SharedState>();
    return state ? *state : nullptr;
}

// Calling it while the server runs changes nothing and returns the current status. Refusals after
// that point go through fail_with in a fixed order, sign-in, confirmation, token, port, so
// last_error names the first obstacle. The running flag is set only at the end, once the thread
// exists.
std::expected<McpStatus, std::string> start_server(framework::AppHandle& app, const SharedState& state) {
    std::lock_guard lifecycle(lifecycle_lock());
    {
        auto locked = lock(*state);
        if (!locked) return std::unexpected(locked.error());
        if ((*locked)->running) return status_of(*locked);
    }
    // Comes before the bind, so that the earlier thread, which owned its listener, has ended
    // before the port is asked for again.
    end_failed_run(state);
    if (!signed_in(app)) return fail_with(state, std::string(NOT_SIGNED_IN));
    if (SIGN_IN_REQUIRED.load()) return fail_with(state, std::string(CONFIRM_AGAIN));

    const settings::McpSettings config = settings::load(app);
    if (!config.token_hash) return fail_with(state, std::string(NO_TOKEN));

    // Bound on the calling thread, so a port that is taken is reported to the caller directly and
    // no thread is started for it.
    auto listener = transport::bind_canonical(config.port);
    if (!listener) {
        if (auto locked = lock(*state)) {
            (*locked)->running = false;
            (*locked)->port.reset();
        }
        return fail_with(state, listener.error());
    }

    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
    std::shared_ptr<ratelimit::SharedLimiter> limiter;
    std::shared_ptr<activity::SharedActivity> activity;
    std::shared_ptr<PendingMap> pending;
    {
        auto locked = lock(*state);
        if (!locked) return std::unexpected(locked.error());
        (*locked)->stop_flag = std::make_shared<std::atomic<bool>>(false);
        (*locked)->last_error.reset();
        if (auto l = (*locked)->limiter->lock("rate limiter")) (*l)->reset();
        // The pointers are copied so that the rest of the setup runs without the state lock. The
        // stop flag is new for each run: the serving thread keeps its own copy, and setting it
        // cannot affect a later run.
        stop = (*locked)->stop_flag;
        in_flight = (*locked)->in_flight;
        limiter = (*locked)->limiter;
        activity = (*locked)->activity;
        pending = (*locked)->pending;
    }

    auto bus = std::make_shared<AppBus>(app, pending);
    const std::string version = version_text(app);
    TerminalParts terminal;
    if (terminal_hooks().start) terminal = terminal_hooks().start(app, config.port);
    auto approvals = terminal.book;
    // The order is terminal, media, browser, agents. The last three factories return the same
    // pointer type, so swapping them would compile and route calls to the wrong host.
    auto native = std::make_shared<NativeHosts>(terminal.host, media_host() ? media_host()(app) : nullptr,
                                                browser_host() ? browser_host()(app) : nullptr,
                                                agents_host() ? agents_host()(app) : nullptr);
    auto hub = subscriptions::SubscriptionHub::create(subscriptions::KEEPALIVE);
    auto tokens = std::make_shared<launch_tokens::LaunchTokens>();
    auto names = std::make_shared<client_agent::ClientNames>();
    const std::uint16_t port = config.port;
    // A plain pointer goes into the provider, so the application has to outlive the serving
    // thread; stop_server or the state's destructor joins that thread.
    framework::AppHandle* handle = &app;
    auto provider = std::make_shared<std::function<std::optional<transport::OwnedCtx>()>>(
        [=]() -> std::optional<transport::OwnedCtx> {
            // Settings are loaded each time the provider is called, so a new token hash or changed
            // grants count from the next context on without a restart. The port is the one bound
            // at the start: a change to it in the settings takes effect only with a new run.
            const settings::McpSettings now = settings::load(*handle);
            transport::OwnedCtx ctx;
            ctx.version = version;
            ctx.token_hash = now.token_hash;
            ctx.grants = now.grants();
            ctx.limiter = limiter;
            ctx.activity = activity;
            ctx.bus = bus;
            ctx.native = native;
            ctx.hub = hub;
            ctx.launch_tokens = tokens;
            ctx.client_names = names;
            ctx.port = port;
            return ctx;
        });

    std::thread serving;
    try {
        // A loop that ends by itself leaves the status saying so, with its reason.
        serving = std::thread([listener = std::move(*listener), stop, in_flight, provider,
                               weak = std::weak_ptr<common::Guarded<McpState>>(state)]() mutable {
            auto failure = transport::serve_loop(std::move(listener), stop, in_flight, std::move(provider));
            if (!failure) return;
            // A weak pointer, since a strong one held by the thread would keep alive the very
            // state whose destructor joins it.
            auto owner = weak.lock();
            if (!owner) return;
            auto locked = lock(*owner);
            if (!locked || (*locked)->stop_flag != stop || !(*locked)->running) return;
            (*locked)->running = false;
            (*locked)->port.reset();
            (*locked)->last_error = *failure;
        });
    } catch (const std::system_error&) {
        // The start hook has already run by now, so its approvals are stopped before the error is
        // returned.
        if (approvals && terminal_hooks().stop) terminal_hooks().stop(approvals);
        return fail_with(state, "failed to spawn thread");
    }

    auto locked = lock(*state);
    if (!locked) {
        // The thread is already serving but cannot be recorded, and leaving with it joinable would
        // end the process. It is therefore stopped and joined here, and the approvals are closed.
        stop->store(true);
        serving.join();
        if (approvals && terminal_hooks().stop) terminal_hooks().stop(approvals);
        return std::unexpected(locked.error());
    }
    (*locked)->running = true;
    (*locked)->port = port;
    (*locked)->server_thread = std::move(serving);
    (*locked)->approvals = std::move(approvals);
    (*locked)->subscriptions = std::move(hub);
    (*locked)->launch_tokens = std::move(tokens);
    log()->info("mcp: listening on 127.0.0.1:{}", port);
    return status_of(*locked);
}

// Works in three phases: mark the server stopped and take its parts under the state lock, wind
// them down without it, then lock again to report. It may be called when nothing runs: thread,
// approvals and hub are then absent and skipped. The stop flag, pending map and limiter are used
// without a null check, so the state has to carry them from the beginning. last_error is left as
// it was.
std::expected<McpStatus, std::string> stop_server(const SharedState& state) {
    std::lock_guard lifecycle(lifecycle_lock());
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<std::thread> serving;
    std::shared_ptr<terminal_approval::Approvals> approvals;
    std::shared_ptr<subscriptions::SubscriptionHub> hub;
    std::shared_ptr<PendingMap> pending;
    std::shared_ptr<ratelimit::SharedLimiter> limiter;
    {
        auto locked = lock(*state);
        if (!locked) return std::unexpected(locked.error());
        (*locked)->running = false;
        (*locked)->port.reset();
        (*locked)->launch_tokens.reset();
        browser::owner::forget_all_terminal_panes();
        stop = (*locked)->stop_flag;
        // Exchanging leaves nothing behind in the state, so neither a second stop nor the
        // destructor joins the same thread twice.
        serving = std::exchange((*locked)->server_thread, std::nullopt);
        approvals = std::exchange((*locked)->approvals, nullptr);
        hub = std::exchange((*locked)->subscriptions, nullptr);
        pending = (*locked)->pending;
        limiter = (*locked)->limiter;
    }
    if (approvals && terminal_hooks().stop) terminal_hooks().stop(approvals);
    if (hub) hub->retire();
    stop->store(true);
    // The flag has to be set before this join, as it is what asks the loop to end. The state lock
    // is free here, so a thread that is just recording its failure can finish.
    if (serving && serving->joinable()) serving->join();
    // Drops the calls still waiting for an answer, so that a late mcp_respond does not find an
    // entry of the ended run.
    if (auto p = pending->lock("pending calls")) (*p)->clear();
    if (auto l = limiter->lock("rate limiter")) (*l)->reset();
    auto locked = lock(*state);
    if (!locked) return std::unexpected(locked.error());
    return status_of(*locked);
}

// A disabled server or a missing token is no error here and returns silently, without touching
// last_error. A start that was tried and refused is logged.
void autostart(framework::AppHandle& app) {
    auto state = state_of(app);
    if (!state) return;
    const settings::McpSettings config = settings::load(app);
    if (!config.enabled || !config.token_hash) return;
    if (auto started = start_server(app, state); !started) log()->warn("mcp: autostart failed: {}", started.error());
}

namespace {

// Autostart threads read the application, so they are joined before it ends.
struct Autostarts {
    std::mutex lock;
    std::vector<std::thread> threads;
};
// Built on first use and shared by launch_autostart and join_autostarts.
Autostarts& autostarts() {
    static Autostarts a;
    return a;
}

// The thread gets a plain pointer to the application, which is why it is kept for joining and not
// detached. Finished threads stay in the list until join_autostarts takes them.
void launch_autostart(framework::AppHandle& app) {
    framework::AppHandle* handle = &app;
    try {
        std::lock_guard guard(autostarts().lock);
        autostarts().threads.emplace_back([handle] { autostart(*handle); });
    } catch (const std::system_error& e) {
        log()->error("mcp: autostart thread did not start: {}", e.what());
    }
}

}  // namespace

// The stop is done before this returns, so the previous account's server is down by then; the new
// start follows in the background and is refused if nobody is signed in.
void restart_for_account(framework::AppHandle& app) {
    if (auto state = state_of(app)) (void)stop_server(state);
    launch_autostart(app);
}

void start_autostart_thread(framework::AppHandle& app) {
    // Done on the calling thread, so it is complete before the autostart thread can bring a server
    // up.
    launch_tokens::offer_to_terminals(app);
    launch_autostart(app);
}

// The list is swapped out so that the joins run without its lock. A thread launched after the swap
// lands in the emptied list and is not waited for, so call this when no more launches can come.
void join_autostarts() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(autostarts().lock);
        threads.swap(autostarts().threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// Tests sign-in and confirmation in the same order as start_server, and afresh, so a stale
// last_error does not hide them. A missing token or a busy port is known only through last_error;
// with none recorded the answer is that the server is off.
std::string why_unavailable(framework::AppHandle& app) {
    if (!signed_in(app)) return std::string(NOT_SIGNED_IN);
    if (SIGN_IN_REQUIRED.load()) return std::string(CONFIRM_AGAIN);
    constexpr std::string_view off = "Quorvy's MCP server is off: turn it on in Settings \u2192 MCP.";
    auto state = state_of(app);
    if (!state) return std::string(off);
    auto locked = lock(*state);
    if (!locked || !(*locked)->last_error) return std::string(off);
    return "Quorvy's MCP server could not start: " + *(*locked)->last_error + " (Settings \u2192 MCP).";
}

// The hub is copied under the lock and used after it is released. Between runs there is none, and
// the change is dropped.
void publish_change(const SharedState& state, subscriptions::ChangeKind kind) {
    std::shared_ptr<subscriptions::SubscriptionHub> hub;
    if (auto locked = lock(*state)) hub = (*locked)->subscriptions;
    if (hub) hub->publish(kind);
}

}  // namespace quorvy::mcp
