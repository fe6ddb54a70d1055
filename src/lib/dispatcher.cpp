#include "lib/dispatcher.hpp"

#include "common/log.hpp"
#include "content_link/content_link.hpp"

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

Answer deep_link_take_pending(Call& call) {
    auto inbox = call.state<content_link::Inbox>("inbox");
    if (!inbox) return std::unexpected(inbox.error());
    std::vector<content_link::ContentLink> taken;
    {
        auto links = (*inbox)->links.lock_ignoring_poison();
        taken.swap(*links);
    }
    json out = json::array();
    for (const auto& link : taken) out.push_back(link.to_json());
    return out;
}

Answer Dispatcher::execute(framework::AppHandle& app, framework::InvokeRequest& request) const {
    Call call(app, request);
    if (request.cmd == "deep_link_take_pending") return deep_link_take_pending(call);
    const Handler* handler = table_->handler(request.cmd);
    if (!handler) {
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
    app.runtime().spawn_blocking([this, &app, request = std::move(request), resolver]() mutable {
        answer(resolver, execute(app, request));
    });
    return true;
}

}  // namespace quorvy::lib
