/*
 * Keeps a process-wide list of open tunnels and signals them to stop, all at once or by run. An
 * entry enters through track and leaves only through forget; the close calls invoke its stop
 * function but do not remove it, so a tunnel not yet forgotten is signalled again by a later
 * close.
 */
#include "tunnel_client/tunnel_client.hpp"
#include "common/json_budget.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "common/json.hpp"

namespace quorvy::tunnel_client {

namespace {

struct Registry {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, OpenTunnel> open;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The stop calls of the matching tunnels, taken under the lock and made
// outside it, so a tunnel that forgets itself while stopping cannot deadlock.
std::size_t stop_where(const std::function<bool(const OpenTunnel&)>& matches) {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(registry().mutex);
        for (const auto& [id, tunnel] : registry().open)
            if (matches(tunnel)) stops.push_back(tunnel.stop);
    }
    for (const auto& stop : stops)
        if (stop) stop();
    // A tunnel without a stop function is skipped above but still counted.
    return stops.size();
}

}  // namespace

std::uint64_t track(OpenTunnel tunnel) {
    std::lock_guard lock(registry().mutex);
    // Ids start at 1 and are not reused after forget, so a late forget cannot remove a newer
    // tunnel.
    const std::uint64_t id = registry().next_id++;
    registry().open.emplace(id, std::move(tunnel));
    return id;
}

void forget(std::uint64_t id) {
    std::lock_guard lock(registry().mutex);
    registry().open.erase(id);
}

std::size_t close_all() {
    return stop_where([](const OpenTunnel&) { return true; });
}

std::optional<std::string> run_id_of_exit(std::string_view payload) {
    // Text that does not parse becomes a discarded value, which is no object and so gives no id.
    const auto value = common::parse_json(payload).value_or(common::json::Json(common::json::Json::value_t::discarded));
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("id");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::size_t close_for_run(std::string_view run_id) {
    return stop_where([run_id](const OpenTunnel& t) { return t.run_id == run_id; });
}

}  // namespace quorvy::tunnel_client
