#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "command/command_table.hpp"
#include "common/guarded.hpp"
#include "ws_client/pump.hpp"

namespace quorvy::ws_client {
namespace connections {

struct Entry {
    std::uint64_t generation = 0;
    std::shared_ptr<Sender> sender;
};

common::Guarded<std::map<std::string, Entry>>& CONNECTIONS() {
    static common::Guarded<std::map<std::string, Entry>> map;
    return map;
}

}  // namespace connections

namespace next_generation {
std::atomic<std::uint64_t> NEXT{1};
}  // namespace next_generation

void leave_registry(const std::string& id, std::uint64_t generation) {
    std::shared_ptr<Sender> dropped;  // released after the lock
    auto lock = connections::CONNECTIONS().lock();
    if (!lock) return;
    auto it = (*lock)->find(id);
    if (it != (*lock)->end() && it->second.generation == generation) {
        dropped = std::move(it->second.sender);
        (*lock)->erase(it);
    }
}

std::expected<void, std::string> ws_connect(framework::AppHandle* app, std::string id, std::string url,
                                            std::optional<HeaderMap> headers, std::optional<WsOptions> options) {
    if (id.empty()) return std::unexpected(std::string("id is required"));
    HeaderMap header_map = headers.value_or(HeaderMap{});
    if (auto checked = build_request(url, header_map); !checked) return std::unexpected(checked.error());

    auto channel = std::make_shared<Channel>();
    const std::uint64_t generation = next_generation::NEXT.fetch_add(1);
    {
        std::shared_ptr<Sender> older;
        auto lock = connections::CONNECTIONS().lock();
        if (!lock) return std::unexpected(std::string("poisoned lock: another task failed inside"));
        auto& entry = (**lock)[id];
        if (entry.sender) {
            entry.sender->push(Outgoing{Outgoing::Kind::Close, {}});
            older = std::move(entry.sender);
        }
        entry = connections::Entry{generation, std::make_shared<Sender>(channel)};
    }
    try {
        std::thread thread([app, id, url = std::move(url), header_map = std::move(header_map),
                            opts = options.value_or(WsOptions{}), channel, generation] {
            pump(*app, id, url, header_map, opts, channel, generation);
        });
        const std::string name = ("ws-" + id).substr(0, 15);
        pthread_setname_np(thread.native_handle(), name.c_str());
        thread.detach();
    } catch (const std::system_error& e) {
        // A connection without a thread must not stay registered.
        leave_registry(id, generation);
        return std::unexpected(std::string("Could not start the connection thread: ") + e.what());
    }
    return {};
}

namespace {

bool queue(const std::string& id, Outgoing item) {
    auto lock = connections::CONNECTIONS().lock();
    if (!lock) return false;
    auto it = (*lock)->find(id);
    if (it == (*lock)->end() || !it->second.sender) return false;
    return it->second.sender->push(std::move(item));
}

}  // namespace

bool ws_send(std::string id, std::string text) { return queue(id, Outgoing{Outgoing::Kind::Text, std::move(text)}); }

bool ws_close(std::string id) { return queue(id, Outgoing{Outgoing::Kind::Close, {}}); }

void register_commands(command::CommandTable& table) {
    table.bind_fn("ws_connect", &ws_connect, {"app", "id", "url", "headers", "options"});
    table.bind_fn("ws_send", &ws_send, {"id", "text"});
    table.bind_fn("ws_close", &ws_close, {"id"});
}

}  // namespace quorvy::ws_client
