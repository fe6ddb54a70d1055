#pragma once
// The application handle modules see: managed state, events, windows by
// label, tray icons, the runtime, the context and the application's folders.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "framework/context.hpp"
#include "framework/event_kind.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/tray.hpp"

namespace quorvy::framework {

using json = common::json::Json;

class Window;
class Webview;
struct PopupConfig;

// ---- the application ---------------------------------------------------------

using EventListener = std::function<void(const json& payload)>;
using ListenerId = std::uint64_t;

struct Paths {
    std::filesystem::path home;
    std::filesystem::path app_data;        // $XDG_DATA_HOME/<identifier>
    std::filesystem::path app_local_data;  // same folder on Linux
    std::filesystem::path app_config;      // $XDG_CONFIG_HOME/<identifier>
    std::filesystem::path app_cache;       // $XDG_CACHE_HOME/<identifier>
    std::filesystem::path app_log;         // app_local_data/logs
    std::filesystem::path temp;
    static Paths for_identifier(const std::string& identifier);
    // The folders the program owns: data, local data, config and cache.
    std::vector<std::filesystem::path> owned_folders() const {
        return {app_data, app_local_data, app_config, app_cache};
    }
};

class Backend;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Managed state.
    template <class T>
    bool manage(T value) { return state_.manage(std::move(value)); }
    template <class T, class... A>
    bool manage_emplace(A&&... args) { return state_.emplace<T>(std::forward<A>(args)...); }
    template <class T>
    T* try_state() const { return state_.try_get<T>(); }
    const StateRegistry& states() const { return state_; }

    // Events go to native listeners first (on this thread, before emit returns),
    // then to every web view of the application's own origin. Never fails.
    // An emitter of stream output says so; anything else is kept for a hung page.
    void emit(const std::string& event, const json& payload, EventKind kind = EventKind::kept);
    // An event raised by a page: it reaches the pages (and their own
    // listeners) only, never a native listener.
    void emit_to_pages(const std::string& event, const json& payload);
    ListenerId listen(const std::string& event, EventListener listener);
    void unlisten(ListenerId id);

    // Windows by label.
    std::shared_ptr<Window> get_window(const std::string& label) const;
    std::vector<std::shared_ptr<Window>> windows() const;
    std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config);
    // A page's popup: a top-level window of its own whose web view, made
    // related to the opener when the config says so, starts at the address.
    std::expected<std::shared_ptr<Window>, std::string> create_popup_window(const PopupConfig& config);

    // Child web views by label, in whichever window they are.
    std::shared_ptr<Webview> get_webview(const std::string& label) const;
    std::vector<std::shared_ptr<Webview>> webviews() const;
    // Kept by the framework's windows and backends.
    void register_webview(std::shared_ptr<Webview> webview);
    void forget_webview(const std::string& label);
    bool label_taken(const std::string& label) const;

    // Tray icons by id; the framework keeps each until the application ends.
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayConfig config);
    std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) const;
    // Lets go of the tray icon; false when there is none of that id.
    bool remove_tray(const std::string& id);

    // Opens a URL with the desktop's default application.
    std::expected<void, std::string> open_external(const std::string& url);

    Runtime& runtime() { return runtime_; }
    const Context& context() const { return context_; }
    const Paths& paths() const { return paths_; }
    const std::vector<std::string>& args() const { return args_; }

    // Runs fn on the event-loop thread (at once when already there).
    void run_on_main(std::function<void()> fn);
    // Same, waiting for it to finish.
    void run_on_main_sync(const std::function<void()>& fn);
    bool on_main_thread() const;

    // Asks the application to exit with the code; the run-event handler may
    // keep it running.
    void exit(int code);

protected:
    AppHandle(Context context, std::unique_ptr<Backend> backend, std::vector<std::string> args);

    StateRegistry state_;
    Context context_;
    Paths paths_;
    std::unique_ptr<Backend> backend_;
    std::vector<std::string> args_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<Window>> windows_;
    std::map<std::string, std::shared_ptr<TrayIcon>> trays_;
    std::map<std::string, std::shared_ptr<Webview>> webviews_;

    std::mutex listeners_mutex_;
    std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
    ListenerId next_listener_ = 1;

    Runtime runtime_;
    friend class Backend;
};

inline bool AppHandle::remove_tray(const std::string& id) {
    std::shared_ptr<TrayIcon> gone;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = trays_.find(id);
        if (it == trays_.end()) return false;
        gone = std::move(it->second);
        trays_.erase(it);
    }
    // The icon goes away on the event-loop thread, where it was made.
    run_on_main([gone = std::move(gone)]() mutable { gone.reset(); });
    return true;
}

}  // namespace quorvy::framework
