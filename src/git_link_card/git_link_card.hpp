#pragma once
// Git forge link cards: a link to a pull or merge request, an issue, a commit,
// a branch or a comparison on GitHub, GitLab, a Gitea server or Bitbucket,
// sent in parts by the front end, becomes one summary card, read from a local
// clone when one holds the commit, otherwise from the forge's REST API.
#include <expected>
#include <string>

#include "git_link_card/accounts.hpp"
#include "git_link_card/card.hpp"
#include "git_link_card/fetch.hpp"
#include "git_link_card/request.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::git_link_card {

inline constexpr std::string_view kHostNotAllowed = "host_not_allowed";

// Which provider and API base a validated request is fetched from, by the
// public hosts and the connected accounts; "host_not_allowed" otherwise.
std::expected<Target, std::string> classify(const LinkRequest& req, const Accounts& accounts);

// The avatar address made safe to download (GitHub's sized), or nothing.
std::optional<std::string> avatar_address(const std::string& src, const LinkRequest& req);

// Validation, classification, the local clone, up to two forge attempts and
// the avatar; a card or the error text the front end sees.
std::expected<LinkCard, std::string> resolve(framework::AppHandle& app, const RawRequest& raw);

// Binds git_link_card.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::git_link_card
