#include "vault/platform_lock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gio/gio.h>
#include <gio/gunixconnection.h>
#include <unistd.h>
#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "framework/framework.hpp"
#include "vault/lock.hpp"

namespace quorvy::vault::platform_lock {
namespace {

auto log() { return common::logger("quorvy::vault::platform_lock"); }

std::atomic<bool> g_screen_live{false};
std::atomic<bool> g_suspend_live{false};

std::mutex g_mutex;
std::optional<Handlers> g_handlers;  // set once, never replaced

// One watched service: its well-known name, the signal that locks, and the
// unique name that currently owns the service (signals from anyone else are
// ignored: a peer on the bus can send a signal naming any interface).
struct Source {
    const char* service;
    const char* interface;
    const char* member;
    const char* path;
    LockSignal signal;
    std::string owner;  // touched only on the watcher thread
};

// A bus connected by a retry, on its way to the watcher thread.
struct Arrival {
    GDBusConnection* conn;
    bool session;  // else the system bus
    bool owned;    // its service has an owner
};

struct Watcher {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::vector<GDBusConnection*> buses;
    std::vector<std::unique_ptr<Source>> sources;
    std::mutex arrivals_mutex;
    std::vector<Arrival> arrivals;

    ~Watcher() {
        if (thread.joinable()) {
            // Queued on the watcher's context, so a loop that has not started yet still sees it.
            g_main_context_invoke(
                context,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
            thread.join();
        }
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }
};
std::unique_ptr<Watcher> g_watcher;

std::optional<std::string> bus_address(const char* env, const std::filesystem::path& fallback) {
    if (const char* a = std::getenv(env); a && *a) return std::string(a);
    std::error_code ec;
    // No autolaunch: only a bus that is already running.
    if (!fallback.empty() && std::filesystem::exists(fallback, ec)) return "unix:path=" + fallback.string();
    return std::nullopt;
}

std::filesystem::path session_socket() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? std::filesystem::path(runtime) / "bus" : std::filesystem::path();
}

// How long one bus may take to connect at start: its socket, the
// authentication and the Hello call. A bus that stays silent, drips or floods
// is left then, so neither install nor stop waits on it.
constexpr auto kConnectLimit = std::chrono::seconds(2);
// A bus that did not answer at start is tried again at growing intervals
// until it answers or the watch stops, each time for longer, since nothing
// waits on a retry: the watch's stop cuts it short.
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(60);
constexpr auto kRetryConnectLimit = std::chrono::seconds(15);

// Cancels a connect at its limit, or when cut() is called, and shuts its
// socket down, which ends every wait of it, also those the cancellable does
// not reach.
class ConnectLimit {
public:
    explicit ConnectLimit(std::chrono::seconds limit) : cancel_(g_cancellable_new()) {
        timer_ = std::jthread([this, limit](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested()) return;
            cut_locked();
        });
    }
    ~ConnectLimit() {
        done();
        if (socket_) g_object_unref(socket_);
        g_object_unref(cancel_);
    }
    ConnectLimit(const ConnectLimit&) = delete;
    ConnectLimit& operator=(const ConnectLimit&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    void watch(GIOStream* stream) {
        if (!G_IS_SOCKET_CONNECTION(stream)) return;
        std::lock_guard lock(mutex_);
        socket_ = G_SOCKET(g_object_ref(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))));
        if (g_cancellable_is_cancelled(cancel_)) g_socket_shutdown(socket_, TRUE, TRUE, nullptr);
    }
    // Ends the connect now.
    void cut() {
        std::lock_guard lock(mutex_);
        cut_locked();
    }
    // The connect is over: the limit no longer touches its socket.
    void done() {
        if (!timer_.joinable()) return;
        timer_.request_stop();
        timer_.join();
    }

private:
    void cut_locked() {
        g_cancellable_cancel(cancel_);
        if (socket_) g_socket_shutdown(socket_, TRUE, TRUE, nullptr);
    }

    GCancellable* cancel_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    GSocket* socket_ = nullptr;
    std::jthread timer_;
};

// The longest line the bus may answer during the authentication.
constexpr std::size_t kMaxAuthLine = 512;

// The client's side of the authentication on a Unix socket, with EXTERNAL
// (the mechanism of the session and system buses). GDBus reads the server's
// lines without a bound, so a bus that floods one would grow the program
// until the connect's limit; here each byte is read alone, so nothing past
// the server's OK is taken from the stream, and a line is kMaxAuthLine bytes
// at most.
bool authenticate(GIOStream* stream, GCancellable* cancel, std::string& failure) {
    GError* error = nullptr;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    auto fail = [&](std::string what) {
        failure = error ? what + ": " + error->message : std::move(what);
        if (error) g_error_free(error);
        return false;
    };
    if (!g_unix_connection_send_credentials(G_UNIX_CONNECTION(stream), cancel, &error)) return fail("credentials not sent");
    std::string hex;
    for (char c : std::to_string(::getuid())) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 0xf];
    }
    auto say = [&](const std::string& line) {
        for (std::string_view rest = line; !rest.empty();) {
            const gssize n = g_socket_send(socket, rest.data(), rest.size(), cancel, &error);
            if (n <= 0) return false;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    if (!say("AUTH EXTERNAL " + hex + "\r\n")) return fail("authentication not sent");
    std::string line;
    while (!line.ends_with("\r\n")) {
        if (line.size() >= kMaxAuthLine) return fail("the bus answered the authentication with a line over 512 bytes");
        char c = 0;
        const gssize n = g_socket_receive(socket, &c, 1, cancel, &error);
        if (n <= 0) return fail(n == 0 ? "the bus closed the connection" : "no answer to the authentication");
        line += c;
    }
    if (!line.starts_with("OK ")) return fail("the bus refused the authentication: " + line.substr(0, line.size() - 2));
    if (!say("BEGIN\r\n")) return fail("authentication not ended");
    return true;
}

// A connection to the bus at `address` within `within`, or none; a stop
// requested meanwhile ends the attempt. A failure is logged when `say_failure`.
GDBusConnection* connect(const std::string& address, std::chrono::seconds within, std::stop_token stop,
                         bool say_failure) {
    GError* error = nullptr;
    std::string failure;
    ConnectLimit limit(within);
    std::stop_callback cut(stop, [&limit] { limit.cut(); });
    GDBusConnection* conn = nullptr;
    if (GIOStream* stream = g_dbus_address_get_stream_sync(address.c_str(), nullptr, limit.cancellable(), &error)) {
        limit.watch(stream);
        // Other transports (TCP) keep GDBus's own authentication, its
        // mechanisms and all, within the connect's limit.
        const bool unix_socket = G_IS_UNIX_CONNECTION(stream);
        const auto flags = static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION | (unix_socket ? 0 : G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT));
        if (!unix_socket || authenticate(stream, limit.cancellable(), failure))
            conn = g_dbus_connection_new_sync(stream, nullptr, flags, nullptr, limit.cancellable(), &error);
        g_object_unref(stream);
    }
    limit.done();
    if (!conn) {
        if (failure.empty()) failure = error ? error->message : "unknown";
        if (say_failure) log()->info("vault_lock_platform: bus {} unavailable: {}", address, failure);
        if (error) g_error_free(error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    return conn;
}

void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer user_data) {
    auto* source = static_cast<Source*>(user_data);
    if (source->owner.empty() || !sender || source->owner != sender) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(params, "(b)", &active);
    if (!active) return;
    Handlers handlers;
    {
        std::lock_guard lock(g_mutex);
        if (!g_handlers) return;
        handlers = *g_handlers;
    }
    const auto [on_suspend, on_screen_lock] =
        handlers.trigger_settings ? handlers.trigger_settings() : std::pair{true, true};
    const bool wanted = source->signal == LockSignal::suspend ? on_suspend : on_screen_lock;
    if (wanted && handlers.lock) handlers.lock(source->signal);
}

void on_owner(GDBusConnection*, const gchar*, const gchar* owner, gpointer user_data) {
    static_cast<Source*>(user_data)->owner = owner ? owner : "";
}

void on_vanished(GDBusConnection*, const gchar*, gpointer user_data) { static_cast<Source*>(user_data)->owner.clear(); }

// Whether the name has an owner right now (the hook is live).
bool has_owner(GDBusConnection* conn, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The name's owner right now, or "" where it has none or the bus does not say.
std::string owner_of(GDBusConnection* conn, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  nullptr);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string found = owner ? owner : "";
    g_variant_unref(reply);
    return found;
}

void watch(Watcher& w, GDBusConnection* conn, Source source) {
    auto owned = std::make_unique<Source>(std::move(source));
    Source* s = owned.get();
    g_dbus_connection_signal_subscribe(conn, s->service, s->interface, s->member, s->path, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, s, nullptr);
    g_bus_watch_name_on_connection(conn, s->service, G_BUS_NAME_WATCHER_FLAGS_NONE, on_owner, on_vanished, s, nullptr);
    // The watch learns the owner only on a later turn of the loop; a hook shown
    // as live must already take the owner's signals.
    s->owner = owner_of(conn, s->service);
    w.sources.push_back(std::move(owned));
}

// The two buses and where each is found.
struct BusPlace {
    const char* env;
    bool session;
    std::filesystem::path fallback() const {
        return session ? session_socket() : std::filesystem::path("/run/dbus/system_bus_socket");
    }
};
constexpr BusPlace kBuses[] = {{"DBUS_SESSION_BUS_ADDRESS", true}, {"DBUS_SYSTEM_BUS_ADDRESS", false}};

// Whether the bus's watched service has an owner right now.
bool owned(GDBusConnection* conn, bool session) {
    if (session) return has_owner(conn, "org.freedesktop.ScreenSaver") || has_owner(conn, "org.gnome.ScreenSaver");
    return has_owner(conn, "org.freedesktop.login1");
}

// On the watcher thread: the bus's signals are watched from now on, and a
// live hook is shown as live.
void attach(Watcher& w, GDBusConnection* conn, bool session, bool live) {
    w.buses.push_back(conn);
    if (session) {
        watch(w, conn, {"org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr,
                        LockSignal::screen_lock, {}});
        watch(w, conn, {"org.gnome.ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", nullptr,
                        LockSignal::screen_lock, {}});
    } else {
        watch(w, conn, {"org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                        "/org/freedesktop/login1", LockSignal::suspend, {}});
    }
    // A hook once live stays shown as live: the start's report never takes it back.
    if (live) (session ? g_screen_live : g_suspend_live).store(true);
}

// On the watcher thread: the buses the retries connected.
gboolean take_arrivals(gpointer data) {
    auto* w = static_cast<Watcher*>(data);
    std::vector<Arrival> arrived;
    {
        std::lock_guard lock(w->arrivals_mutex);
        arrived.swap(w->arrivals);
    }
    for (const Arrival& a : arrived) {
        attach(*w, a.conn, a.session, a.owned);
        log()->info("vault_lock_platform: {} bus answered; hook live: {}", a.session ? "session" : "system", a.owned);
    }
    return G_SOURCE_REMOVE;
}

// Tries the buses that did not answer at start again until each answers or
// the watch stops; each one connected goes to the watcher thread.
void retry_buses(std::stop_token stop, Watcher* w, std::vector<BusPlace> missing) {
    std::mutex mutex;
    std::condition_variable_any cv;
    for (auto delay = kFirstRetry; !missing.empty(); delay = std::min(delay * 2, kLastRetry)) {
        {
            std::unique_lock lock(mutex);
            cv.wait_for(lock, stop, delay, [] { return false; });
        }
        if (stop.stop_requested()) return;
        for (auto place = missing.begin(); place != missing.end();) {
            auto address = bus_address(place->env, place->fallback());
            GDBusConnection* conn = address ? connect(*address, kRetryConnectLimit, stop, false) : nullptr;
            if (conn && stop.stop_requested()) {
                g_dbus_connection_close_sync(conn, nullptr, nullptr);
                g_object_unref(conn);
                return;
            }
            if (!conn) {
                ++place;
                continue;
            }
            {
                std::lock_guard lock(w->arrivals_mutex);
                w->arrivals.push_back({conn, place->session, owned(conn, place->session)});
            }
            g_main_context_invoke(w->context, take_arrivals, w);
            place = missing.erase(place);
        }
    }
}

// Runs on the watcher thread: subscribes, reports which hooks are live, then
// serves the signals, and those of the buses a retry connects later, until stop().
void run_watcher(Watcher* w, std::promise<Status> report) {
    g_main_context_push_thread_default(w->context);
    Status live;
    std::vector<BusPlace> missing;
    for (const BusPlace& place : kBuses) {
        auto address = bus_address(place.env, place.fallback());
        GDBusConnection* conn = address ? connect(*address, kConnectLimit, {}, true) : nullptr;
        if (!conn) {
            missing.push_back(place);
            continue;
        }
        const bool hooked = owned(conn, place.session);
        attach(*w, conn, place.session, hooked);
        (place.session ? live.screen_lock : live.suspend) = hooked;
    }
    report.set_value(live);
    {
        std::jthread retry;
        if (!missing.empty()) retry = std::jthread(retry_buses, w, std::move(missing));
        if (!w->buses.empty() || retry.joinable()) g_main_loop_run(w->loop);
    }  // the retry is stopped, its connect cut short, and joined
    take_arrivals(w);
    for (GDBusConnection* bus : w->buses) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    w->buses.clear();
    g_main_context_pop_thread_default(w->context);
}

}  // namespace

std::string_view reason_of(LockSignal signal) {
    switch (signal) {
        case LockSignal::suspend: return "suspend";
        case LockSignal::screen_lock: return "screen_lock";
        case LockSignal::display_off: return "display_off";
        case LockSignal::session_disconnect: return "session_disconnect";
    }
    return "suspend";
}

Status status() { return Status{g_screen_live.load(), g_suspend_live.load()}; }

std::pair<bool, bool> install_handlers(Handlers handlers) {
    std::lock_guard lock(g_mutex);
    if (g_handlers) {
        log()->warn("vault_lock_platform: install called twice; keeping the first registration");
        return {g_screen_live.load(), g_suspend_live.load()};
    }
    g_handlers = std::move(handlers);

    auto w = std::make_unique<Watcher>();
    w->context = g_main_context_new();
    w->loop = g_main_loop_new(w->context, FALSE);
    std::promise<Status> promise;
    auto reported = promise.get_future();
    w->thread = std::thread(run_watcher, w.get(), std::move(promise));
    Status live;
    if (reported.wait_for(std::chrono::seconds(2)) == std::future_status::ready) live = reported.get();
    g_watcher = std::move(w);
    // A live hook takes over from the idle default (see the settings' defaults);
    // the watcher shows each hook live itself as it comes on.
    log()->info("vault_lock_platform: hooks live: screen lock {}, suspend {}", live.screen_lock, live.suspend);
    return {live.screen_lock, live.suspend};
}

namespace {
// The application's vault state, watched weakly: once the application is gone
// (its states go with it) a late signal finds nothing to lock.
std::weak_ptr<SharedVault> vault_link(framework::AppHandle& app) {
    auto* shared = app.try_state<framework::Shared<VaultState>>();
    return shared ? std::weak_ptr<SharedVault>(*shared) : std::weak_ptr<SharedVault>();
}
}  // namespace

std::pair<bool, bool> install(framework::AppHandle& lock_app, framework::AppHandle& settings_app) {
    Handlers handlers;
    handlers.lock = [app = &lock_app, link = vault_link(lock_app)](LockSignal signal) {
        if (auto alive = link.lock()) lock_now_from_platform(*app, reason_of(signal));
    };
    handlers.trigger_settings = [app = &settings_app, link = vault_link(settings_app)] {
        if (auto alive = link.lock()) return lock_trigger_settings(*app);
        return std::pair{true, true};
    };
    return install_handlers(std::move(handlers));
}

void stop() {
    std::unique_ptr<Watcher> w;
    {
        std::lock_guard lock(g_mutex);
        w = std::move(g_watcher);
    }
    w.reset();  // quits the loop and joins the thread
}

}  // namespace quorvy::vault::platform_lock
