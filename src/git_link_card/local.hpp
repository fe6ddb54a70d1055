#pragma once
// Commit cards from a clone on this computer: one of the open account's
// project repositories whose origin is the linked repository and that holds
// the commit, read with libgit2 without any request.
#include <optional>
#include <string>
#include <string_view>

#include "git_link_card/card.hpp"
#include "git_link_card/request.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::git_link_card::local {

inline constexpr std::size_t kMaxFolders = 20;
inline constexpr std::size_t kMaxStatDeltas = 300;

struct RemoteAddress {
    std::string host;  // as written; callers compare in lower case
    std::string path;  // without surrounding "/" and trailing ".git"
};

// Host and repository path of a remote address: scheme form or the short
// user@host:path form.
std::optional<RemoteAddress> split_remote(std::string_view url);

// The card of a commit link from a folder, or nothing.
std::optional<LinkCard> read_commit_in(const std::string& folder, const LinkRequest& req);

// Never fails: nothing means "ask the forge".
std::optional<LinkCard> read_commit(framework::AppHandle& app, const LinkRequest& req);

}  // namespace quorvy::git_link_card::local
