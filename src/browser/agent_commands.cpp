// The approval commands: the user answers, stops, takes over and auto-allows
// the agents through the gate. None emits an event: the asking side does.
#include "browser/agent_commands.hpp"

#include "browser/agent_gate.hpp"
#include "browser/browser.hpp"
#include "command/command_table.hpp"

namespace quorvy::browser::agent {

namespace {

bool browser_agent_respond(std::string id, bool allow) { return GATE().respond(id, allow); }

std::expected<void, std::string> browser_agent_stop(std::optional<std::string> owner_text) {
    auto owner = owner_arg(owner_text);
    if (!owner) return std::unexpected(owner.error());
    const auto key = owner->key();
    set_auto(key, 0);
    GATE().stop(key);
    return {};
}

std::expected<void, std::string> browser_agent_take_over(std::string owner_text, bool on) {
    auto owner = Owner::parse(owner_text);
    if (!owner || owner->is_user()) return std::unexpected(std::string(owner::kBadOwner));
    GATE().set_paused(owner->key(), on);
    return {};
}

std::expected<void, std::string> browser_agent_auto_allow(std::uint64_t seconds, std::optional<std::string> owner_text) {
    auto owner = owner_arg(owner_text);
    if (!owner) return std::unexpected(owner.error());
    set_auto(owner->key(), seconds);
    return {};
}

}  // namespace

void register_commands(command::CommandTable& table) {
    register_approval_commands(table);
    auto links = agent_links();
    links.may_open_popup = may_open_popup;
    links.stop_gate = [] { GATE().stop(std::nullopt); };
    set_agent_links(std::move(links));
}

void register_approval_commands(command::CommandTable& table) {
    table.bind_fn("browser_agent_respond", &browser_agent_respond, {"id", "allow"});
    table.bind_fn("browser_agent_stop", &browser_agent_stop, {"owner"});
    table.bind_fn("browser_agent_take_over", &browser_agent_take_over, {"owner", "on"});
    table.bind_fn("browser_agent_auto_allow", &browser_agent_auto_allow, {"seconds", "owner"});
}

std::expected<Json, std::string> in_app_job(framework::AppHandle& app, std::string tool, Json args, Owner owner) {
    return as_in_app_agent(app, tool, args, owner);
}

}  // namespace quorvy::browser::agent
