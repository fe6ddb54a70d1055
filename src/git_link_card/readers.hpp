#pragma once
// The four forge readers: each fills a card from its forge's REST API through
// a Fetch; only the main request of a card can fail it.
#include <expected>
#include <optional>
#include <string>

#include "git_link_card/card.hpp"
#include "git_link_card/fetch.hpp"
#include "git_link_card/request.hpp"

namespace quorvy::git_link_card {

// kind, provider, source "api", repo; title empty, every other field absent.
LinkCard base_card(const LinkRequest& req, Provider provider);

namespace github {
std::string main_url(const Target& target, const LinkRequest& req);
std::string pr_state(const Json& pr);
std::optional<std::string> ci_of(Fetch& f, const Target& target, const LinkRequest& req, const std::string& ref,
                                 const Auth& auth);
LinkCard map_commit(const LinkRequest& req, const Json& commit);
std::expected<LinkCard, FetchErr> fetch(Fetch& f, const Target& target, const LinkRequest& req, const Auth& auth);
}  // namespace github

namespace gitlab {
std::string project_url(const Target& target, const LinkRequest& req);
std::string compare_url(const Target& target, const LinkRequest& req, const std::string& from, const std::string& to);
std::string main_url(const Target& target, const LinkRequest& req);
std::string mr_state(const Json& mr);
std::optional<std::string> pipeline_state(const std::optional<std::string>& status);
std::expected<LinkCard, FetchErr> fetch(Fetch& f, const Target& target, const LinkRequest& req, const Auth& auth);
}  // namespace gitlab

namespace gitea {
std::string main_url(const Target& target, const LinkRequest& req);
std::optional<Author> author(const Json& answer, const std::string& key);
std::expected<LinkCard, FetchErr> fetch(Fetch& f, const Target& target, const LinkRequest& req, const Auth& auth);
}  // namespace gitea

namespace bitbucket {
std::string main_url(const Target& target, const LinkRequest& req);
std::optional<Author> user(const Json& answer, const std::string& key);
std::string pr_state(const Json& pr);
std::expected<LinkCard, FetchErr> fetch(Fetch& f, const Target& target, const LinkRequest& req, const Auth& auth);
}  // namespace bitbucket

}  // namespace quorvy::git_link_card
