#pragma once
// The link request as the front end sends it, its validation, and the place a
// card is fetched from.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"

namespace quorvy::git_link_card {

enum class Provider { Github, Gitlab, Gitea, Bitbucket };
std::string_view provider_name(Provider p);
std::optional<Provider> provider_named(std::string_view name);

// The value of the command's `link` argument.
struct RawRequest {
    std::string provider;
    std::string host;
    std::string owner;
    std::string repo;
    std::string kind;
    std::optional<std::uint64_t> number;
    std::optional<std::string> sha;
    std::optional<std::string> branch;
    std::optional<std::string> base;
    std::optional<std::string> head;
};

struct LinkRequest {
    Provider provider = Provider::Github;
    std::string host;  // lower case, maybe ":" and a port
    std::string owner;
    std::string repo;
    std::string kind;  // pr, issue, commit, branch, compare
    // Only the parts the kind uses are set.
    std::optional<std::uint64_t> number;
    std::optional<std::string> sha;
    std::optional<std::string> branch;
    std::optional<std::string> base;
    std::optional<std::string> head;
};

struct TargetAccount {
    std::string id;
    std::string api_base;
};

struct Target {
    std::string host;
    std::string api_base;
    std::vector<TargetAccount> accounts;
    Provider provider = Provider::Github;
};

// The public hosts and API origins of the forges.
inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kGitlabHost = "gitlab.com";
inline constexpr std::string_view kBitbucketHost = "bitbucket.org";
inline constexpr std::string_view kCodebergHost = "codeberg.org";
inline constexpr std::string_view kGithubApi = "https://api.github.com";
inline constexpr std::string_view kBitbucketApi = "https://api.bitbucket.org/2.0";

namespace request {

inline constexpr std::uint64_t kMaxNumber = 1'000'000'000;

// "link_refused: <part>"
std::string bad(std::string_view part);
bool valid_ref(std::string_view ref);
std::string api_base(Provider provider, std::string_view web_base, bool is_public);
// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX".
std::string enc(std::string_view text);
// 7 to 64 hexadecimal digits.
bool is_commit_id(std::string_view text);

std::expected<LinkRequest, std::string> validate(const RawRequest& raw);

}  // namespace request

}  // namespace quorvy::git_link_card

namespace quorvy::common {
template <>
struct FromJson<git_link_card::RawRequest> {
    static constexpr std::string_view expecting = "struct RawRequest";
    static Result<git_link_card::RawRequest> read(const Json& v);
};
}  // namespace quorvy::common
