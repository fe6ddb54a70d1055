// The usage history command: the scan on the blocking pool, for the user's home.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "ai_usage_history/ai_usage_history.hpp"
#include "command/command_table.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::ai_usage_history {
namespace {

// An unset or empty HOME falls back to the password database entry of the real user id.
std::optional<Path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return Path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return Path(pw->pw_dir);
    return std::nullopt;
}

}  // namespace

// Blocks the calling thread until the pool task has answered. The task owns copies of the home
// path and day count, and scan itself limits the days.
Result<Json> ai_usage_history_scan(framework::AppHandle* app, std::uint32_t days) {
    const auto home = home_folder();
    if (!home) return std::unexpected(std::string("no home folder: unknown path"));
    // A promise can only be moved; holding it by shared pointer keeps the closure copyable.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    app->runtime().spawn_blocking([done, home = *home, days] {
        try {
            Json rows = Json::array();
            for (const UsageRow& r : scan(home, days, Clock::now())) rows.push_back(to_json(r));
            done->set_value(std::move(rows));
        } catch (const std::exception& e) {
            // An exception from the scan becomes an error value here, so the waiting caller gets a
            // message instead of a rethrown exception.
            done->set_value(std::unexpected(std::string("usage history scan failed: ") + e.what()));
        }
    });
    try {
        return answer.get();
    } catch (const std::future_error& e) {
        return std::unexpected(std::string("usage history scan failed: ") + e.what());
    }
}

void register_commands(command::CommandTable& table) {
    // The argument names follow the order of the function's parameters.
    table.bind_fn("ai_usage_history_scan", &ai_usage_history_scan, {"app", "days"});
}

}  // namespace quorvy::ai_usage_history
