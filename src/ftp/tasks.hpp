#pragma once
// Work on the runtime's blocking pool: awaited by a command, or started and
// let go. A task that throws answers "<operation> task failed: <error>".
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "ftp/ftp.hpp"

namespace quorvy::ftp {

using Answer = std::expected<Json, std::string>;

inline Answer blocking(framework::AppHandle* app, std::string_view operation, std::function<Answer()> work) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    const std::string failed = std::string(operation) + " task failed: ";
    app->runtime().spawn_blocking([done, failed, work = std::move(work)] {
        try {
            done->set_value(work());
        } catch (const std::exception& e) {
            done->set_value(std::unexpected(failed + e.what()));
        } catch (...) {
            done->set_value(std::unexpected(failed + "unknown fault"));
        }
    });
    try {
        return answer.get();
    } catch (const std::future_error& e) {
        return std::unexpected(failed + e.what());
    }
}

// Starts work on the blocking pool without waiting; it must not throw.
inline void detached(framework::AppHandle* app, std::function<void()> work) {
    app->runtime().spawn_blocking([work = std::move(work)] {
        try {
            work();
        } catch (...) {
        }
    });
}

}  // namespace quorvy::ftp
