#pragma once
// The platform lock: the desktop session's D-Bus signals that lock the vault.
// The screen saver's ActiveChanged(true) on the session bus is a screen lock;
// logind's PrepareForSleep(true) on the system bus is a suspend. A signal is
// taken only from the current owner of the service's well-known name, and only
// when the stored lock-on switch for it is on.
#include <functional>
#include <string_view>
#include <utility>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault::platform_lock {

enum class LockSignal { suspend, screen_lock, display_off, session_disconnect };

// "suspend", "screen_lock", "display_off", "session_disconnect".
std::string_view reason_of(LockSignal signal);

// Which hooks are live; both false until a bus service is found.
struct Status {
    bool screen_lock = false;
    bool suspend = false;
};
Status status();

struct Handlers {
    std::function<void(LockSignal)> lock;
    // (lock on suspend, lock on screen lock)
    std::function<std::pair<bool, bool>()> trigger_settings;
};

// Registers the handlers once (a second call logs and keeps the first),
// starts the bus watcher and answers (screen-lock live, suspend live) within
// two seconds. The lock handler calls lock_now_from_platform and the settings
// handler lock_trigger_settings, each with its own application handle.
std::pair<bool, bool> install(framework::AppHandle& lock_app, framework::AppHandle& settings_app);
// The same with the handlers given (tests and other platform layers).
std::pair<bool, bool> install_handlers(Handlers handlers);
// Stops the watcher thread; the registration stays.
void stop();

}  // namespace quorvy::vault::platform_lock
