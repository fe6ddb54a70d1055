#pragma once
// The user's own code repositories, anywhere outside the application's data:
// their origin and current branch, a checked clone into a chosen folder (made
// by a WSL distribution's own git when the folder lies inside one), and the
// commit log grouped by branch.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "git_credentials/git_credentials.hpp"
#include "terminal/wsl_path.hpp"

struct git_repository;

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::git_sync::code_repo {

using Json = common::json::Json;
using Opt = std::optional<std::string>;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kBadUrlSpaces = "code_repo_bad_url: empty or contains spaces";
inline constexpr std::string_view kBadUrlPassword = "code_repo_bad_url: keep the password out of the URL";
inline constexpr std::string_view kBadUrlHttp = "code_repo_bad_url: use https://";
inline constexpr std::string_view kBadUrlForm = "code_repo_bad_url: use an https://, ssh:// or git@host: URL";
inline constexpr std::string_view kDestRefused = "code_repo_dest_refused: choose a folder on this computer";
inline constexpr std::string_view kDestNoParent =
    "code_repo_dest_refused: the parent folder does not exist on this computer";
inline constexpr std::string_view kRefused = "code_repo_refused";
inline constexpr std::string_view kDestNotEmpty = "code_repo_dest_not_empty";
inline constexpr std::string_view kMissing = "code_repo_missing";
inline constexpr std::string_view kNotGit = "code_repo_not_git";
inline constexpr std::string_view kClonePrefix = "code_repo_clone_failed: ";

struct CloneOrigin {
    std::string root;
    std::optional<std::string> remote_url;
    std::optional<std::string> head_branch;
};
Json to_json(const CloneOrigin& origin);

struct ClonedRepo {
    std::string path;
    std::string branch;
    bool branch_missing = false;
};
Json to_json(const ClonedRepo& repo);

// Where a clone goes and whether the folder was there, empty, before.
struct Destination {
    std::filesystem::path target;
    bool existed_empty = false;
};

// True for Unicode white space or a control character anywhere in the text.
bool has_space_or_control(std::string_view text);
// An http(s) address without its user information; every other address unchanged.
std::string strip_userinfo(std::string_view url);
Result<void> check_clone_url(std::string_view url);
Result<Destination> check_dest(std::string_view dest, const std::vector<std::filesystem::path>& owned_roots);

Result<CloneOrigin> code_repo_origin(framework::AppHandle& app, const std::string& repo_path);
Result<ClonedRepo> code_repo_clone(framework::AppHandle& app, const std::string& dest, const std::string& url,
                                   const Opt& branch, const Opt& token, const Opt& username,
                                   const Opt& vault_item_id);

// ---- the clone inside a WSL distribution ------------------------------------

inline constexpr std::string_view kWslSshKey =
    "code_repo_clone_failed: a Vault SSH key can't be used for a folder in WSL. Use an HTTPS sign-in, or clone "
    "with the distro's own SSH key";
inline constexpr std::string_view kWslBadBranch = "code_repo_clone_failed: that branch name is not valid";
inline constexpr std::string_view kWslNotStarted = "code_repo_clone_failed: WSL did not start";
// The script the distribution's sh runs with -c.
extern const std::string_view kWslCloneScript;

// Runs a script with sh -c inside a distribution: distro, script, arguments, environment.
using ShRunner = std::function<std::expected<terminal::wsl_path::ShOutput, std::string>(
    std::string_view, std::string_view, const std::vector<std::string>&,
    const std::vector<std::pair<std::string, std::string>>&)>;

struct WslTarget {
    std::string distro;
    std::string parent;  // Linux path of the folder the clone is made in
};
Result<ClonedRepo> clone_in_wsl(const WslTarget& target, const std::string& name, const std::string& dest,
                                const std::string& url, const Opt& branch, git_credentials::GitAuth auth,
                                const ShRunner& run = terminal::wsl_path::run_sh);
// The last non-empty line of the script's error output, addresses without user information, at most 300 characters.
std::string wsl_failure_line(std::string_view stderr_text);
// The branch and whether a wanted branch was missing, from the script's output.
std::pair<std::string, bool> wsl_clone_answer(std::string_view stdout_text);

// ---- the commit log -----------------------------------------------------------

struct CodeCommit {
    std::string oid;
    std::int64_t time = 0;
    std::string summary;
    std::string body;
    std::string author;
    std::string branch;
    bool on_default = false;
    bool pushed = false;
};
struct CodeRepoLog {
    std::optional<std::string> default_branch;
    std::optional<std::string> head_branch;
    std::optional<std::string> remote_url;
    std::vector<CodeCommit> commits;
    bool truncated = false;
};
Json to_json(const CodeRepoLog& log);

// The canonical folder of a code repository on this computer.
Result<std::filesystem::path> check_code_repo_path(std::string_view path);
Result<CodeRepoLog> code_repo_commits(const std::string& repo_path, std::optional<std::uint64_t> limit);
Result<CodeRepoLog> log_of(git_repository* repo, std::uint64_t limit);
CodeCommit commit_entry(std::string oid, std::int64_t time, std::string author, std::string_view message,
                        std::string_view branch, bool is_default);
// The first n Unicode scalar values of the text.
std::string capped(std::string_view text, std::size_t n);
// strip_userinfo of the log: the address trimmed, http(s) user information removed.
std::string log_strip_userinfo(std::string_view url);

}  // namespace quorvy::git_sync::code_repo
