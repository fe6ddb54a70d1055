// The settings page's list and removal of saved host keys, and the answer to
// a host-key question.
#include <algorithm>

#include "command/command_table.hpp"
#include "ssh_known_hosts/prompt.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_known_hosts/store.hpp"

namespace quorvy::ssh_known_hosts {

// Defined with the hook list in mod.cpp.
void run_revoked_hooks(const std::string& id);

// Lists the saved keys by host, then port.
std::expected<Json, std::string> ssh_known_hosts_list(framework::AppHandle* app) {
    auto path = store_path(*app);
    if (!path) return std::unexpected(path.error());
    std::vector<KnownHost> hosts;
    {
        std::lock_guard guard(store::store_lock());
        // This load is only checked for an I/O error, so an unreadable file is reported and not
        // shown as an empty list. The lock covers both reads, so they see the same file as long as
        // writers hold it too.
        store::Loaded loaded = store::load(*path);
        if (auto* io = std::get_if<store::Io>(&loaded))
            return std::unexpected("cannot read known_hosts.json: " + io->error);
        hosts = store::read_from(*path);
    }
    std::stable_sort(hosts.begin(), hosts.end(), [](const KnownHost& a, const KnownHost& b) {
        if (a.host != b.host) return a.host < b.host;
        return a.port < b.port;
    });
    Json list = Json::array();
    for (const KnownHost& h : hosts) list.push_back(to_json(h));
    return list;
}

// Returns what the store reports about the removal. The revocation steps run even when that is
// false, but not when the store fails.
std::expected<bool, std::string> ssh_known_hosts_remove(framework::AppHandle* app, std::string host,
                                                        std::uint16_t port) {
    auto path = store_path(*app);
    if (!path) return std::unexpected(path.error());
    auto removed = store::remove(*path, host, port);
    if (!removed) return std::unexpected(removed.error());
    const std::string id = host_id(host, port);
    // The order matters: once the generation has moved, a connection still being made with an
    // older stamp is refused by cache_if_current. One registered just before that is already in
    // place when the hooks run, so neither slips through between the steps.
    revoke_generation(id);
    run_revoked_hooks(id);
    return *removed;
}

namespace {
std::expected<void, std::string> respond(std::uint64_t request_id, bool accept) {
    return prompt::ssh_host_key_respond(request_id, accept);
}
}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind_fn("ssh_known_hosts_list", &ssh_known_hosts_list, {"app"});
    table.bind_fn("ssh_known_hosts_remove", &ssh_known_hosts_remove, {"app", "host", "port"});
    // The names here are the argument keys, in the order of the function's parameters.
    table.bind_fn("ssh_host_key_respond", &respond, {"requestId", "accept"});
}

}  // namespace quorvy::ssh_known_hosts
