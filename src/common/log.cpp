/*
 * Finds or creates the spdlog logger for a name; QUORVY_LOG is read only on creation, so later
 * changes leave existing loggers alone.
 */
#include "common/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace quorvy::common {

std::shared_ptr<spdlog::logger> logger(std::string_view module_path) {
    static std::mutex mutex;
    // Lookup and registration must be one step: spdlog throws when a name is registered twice.
    std::lock_guard lock(mutex);
    std::string name(module_path);
    if (auto existing = spdlog::get(name)) return existing;
    std::shared_ptr<spdlog::logger> made;
    if (const char* level = std::getenv("QUORVY_LOG"); level && *level) {
        made = spdlog::stderr_color_mt(name);
        made->set_level(spdlog::level::from_str(level));
    } else {
        made = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
        // stderr_color_mt registers its logger itself; this one is built by hand.
        spdlog::register_logger(made);
    }
    return made;
}

}  // namespace quorvy::common
