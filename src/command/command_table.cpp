/*
 * Looks command names up in a fixed table, keeps the handlers bound to them and words the errors a
 * call can report. Binding goes through find_command, so a name outside the table never gets a
 * handler. A later binding of a name replaces the earlier one, which lets the refusals from
 * bind_unprovided serve as defaults.
 */
#include "command/command_table.hpp"

#include <algorithm>

namespace quorvy::command {

const CommandEntry* find_command(std::string_view name) {
    const auto& entries = command_entries();
    // The binary search needs command_entries sorted by name in byte order; an entry out of place
    // could be missed although it is there. lower_bound stops at the first name not less than the
    // one asked for, hence the equality check below.
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const CommandEntry& s, std::string_view n) { return s.name < n; });
    if (it == entries.end() || it->name != name) return nullptr;
    return &*it;
}

// Owner numbers index the array directly, with slot 0 as filler: 14 gives "Passkeys" and 43 the
// last name, while 0, 44 and negative numbers give "unknown".
std::string_view subsystem_name(int owner) {
    static constexpr std::array<std::string_view, 44> kNames{
        "",
        "Application shell",
        "Application context and embedded front end",
        "HTTP request engine",
        "Account database",
        "Workspace records store",
        "Application data, files and updates",
        "Cloud sync engine",
        "Scope moves",
        "Signed-out data hand-off",
        "Vault cryptography core",
        "Vault master key and lock",
        "Vault items and secret stores",
        "Vault sync",
        "Passkeys",
        "SQL database clients",
        "CSV import",
        "gRPC client and mock server",
        "Local terminals",
        "SSH terminals and known hosts",
        "FTP and SFTP client",
        "Git repositories",
        "Git forge link cards",
        "Mail catcher",
        "Palette search index",
        "Built-in browser",
        "Team files transfer",
        "Team files commands",
        "Team drive sync engine",
        "Team drive host",
        "MCP server core",
        "MCP server host",
        "MCP terminal tools",
        "MCP native tools",
        "MCP client",
        "MCP stdio bridge",
        "Agent file tools",
        "Agent CLI runs",
        "Agent orchestrator",
        "Agent worktrees",
        "Agent attachments and artifacts",
        "Agent skills and usage history",
        "Run configurations, previews and tunnels",
        "Run doctor",
    };
    if (owner < 1 || owner >= static_cast<int>(kNames.size())) return "unknown";
    return kNames[static_cast<size_t>(owner)];
}

common::Result<std::shared_ptr<framework::Window>> Call::window() const {
    if (!request_.from_window_webview)
        return std::unexpected(std::string("the calling webview is not a window's own webview"));
    auto w = app_.get_window(request_.window_label);
    // A null window becomes an error here, so take_into can pass a successful result on without a
    // null check.
    if (!w) return std::unexpected("window not found: " + request_.window_label);
    return w;
}

std::string Call::arg_error(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + request_.cmd + "`: " + reason;
}

std::string Call::missing_state(std::string_view param) const {
    return "state not managed for parameter `" + std::string(param) + "` of command `" + request_.cmd +
           "`: no state of that kind is managed";
}

bool CommandTable::bind(std::string_view name, Handler handler) {
    const CommandEntry* spec = find_command(name);
    if (!spec) return false;
    // The key is the table's own view of the name, not the caller's, whose buffer may be gone
    // after this call.
    handlers_[spec->name] = std::move(handler);
    // Drops the argument list of an earlier typed binding, which would not describe the new
    // handler; bind_fn stores its own list after this returns.
    arguments_.erase(spec->name);
    return true;
}

// A typed binding without JSON arguments gives an empty list, not null. Binding the name again
// invalidates the pointer.
const std::vector<ArgInfo>* CommandTable::arguments(std::string_view name) const {
    auto it = arguments_.find(name);
    return it == arguments_.end() ? nullptr : &it->second;
}

const Handler* CommandTable::handler(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

namespace {
std::string unprovided_refusal(std::string_view name, int owner) {
    return "not_available: the command " + std::string(name) + " belongs to " + std::string(subsystem_name(owner)) +
           ", which this system does not provide";
}
}  // namespace

void bind_unprovided(CommandTable& table) {
    for (const CommandEntry& entry : command_entries())
        if (entry.owner == 14 || entry.owner == 42 || entry.owner == 43)
            table.bind(entry.name, [name = entry.name, owner = entry.owner](Call&) -> Answer {
                return std::unexpected(unprovided_refusal(name, owner));
            });
}

}  // namespace quorvy::command
