// The git_link_card command; the dispatcher runs it on the blocking pool.
#include <exception>

#include "command/command_table.hpp"
#include "git_link_card/git_link_card.hpp"

namespace quorvy::git_link_card {

namespace {

std::expected<Json, std::string> link_card(framework::AppHandle* app, RawRequest link) {
    try {
        auto card = resolve(*app, link);
        if (!card) return std::unexpected(card.error());
        return to_json(*card);
    } catch (const std::exception& e) {
        return std::unexpected("failed: " + std::string(e.what()));
    }
}

}  // namespace

void register_commands(command::CommandTable& table) { table.bind_fn("git_link_card", &link_card, {"app", "link"}); }

}  // namespace quorvy::git_link_card
