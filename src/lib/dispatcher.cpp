/*
 * Answers front-end calls by name. The call operator looks the name up with find_command and runs
 * the call on the current thread for Mode::Sync, or else on the blocking pool. Both ways go
 * through execute, whose result or error is handed to the resolver.
 */
#include "lib/dispatcher.hpp"

#include "common/log.hpp"

namespace quorvy::lib {

namespace {
auto log() { return common::logger("quorvy::lib::dispatcher"); }

void answer(const framework::Resolver& resolver, Answer result) {
    if (result)
        resolver.resolve(std::move(*result));
    else
        resolver.reject(json(std::move(result.error())));
}
}  // namespace

Answer Dispatcher::execute(framework::AppHandle& app, framework::InvokeRequest& request) const {
    Call call(app, request);
    const Handler* handler = table_->handler(request.cmd);
    if (!handler) {
        // A name can be listed and still have no handler; the error then names the owning
        // subsystem.
        const CommandEntry* spec = find_command(request.cmd);
        return std::unexpected("not_available: the command " + request.cmd + " belongs to " +
                               std::string(subsystem_name(spec ? spec->owner : 0)) +
                               ", which this build does not include yet");
    }
    try {
        return (*handler)(call);
    } catch (const std::exception& e) {
        log()->error("command {} failed: {}", request.cmd, e.what());
        return std::unexpected("internal error in " + request.cmd + ": " + e.what());
    }
}

bool Dispatcher::operator()(framework::AppHandle& app, framework::InvokeRequest& request,
                            const framework::Resolver& resolver) const {
    const CommandEntry* spec = find_command(request.cmd);
    if (!spec) return false;
    if (spec->mode == Mode::Sync) {
        answer(resolver, execute(app, request));
        return true;
    }
    // The request is moved and the resolver copied into the task, but the dispatcher and app are
    // merely referred to, so both must outlive it.
    app.runtime().spawn_blocking([this, &app, request = std::move(request), resolver]() mutable {
        answer(resolver, execute(app, request));
    });
    return true;
}

}  // namespace quorvy::lib
