#pragma once
// The credentials of one remote git operation and the SSH endpoint of a remote
// address. Every refusal is the text the git commands hand to the front end.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::git_credentials {

using Json = common::json::Json;

inline constexpr std::string_view kTeamItem =
    "team Vault items cannot be used for git yet \u2014 use an item in your own Vault";
inline constexpr std::string_view kNoPassword = "this Vault item has no password or token";
inline constexpr std::string_view kNoKeyOrPassword = "this Vault item has no SSH key or password";

// A text that is overwritten when it is dropped.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { wipe(); }

    const std::string& text() const { return text_; }
    const char* c_str() const { return text_.c_str(); }

private:
    void wipe();
    std::string text_;
};

struct None {};
struct UserPass {
    std::string username;
    SecretText password;
};
struct SshKey {
    std::string username;
    SecretText private_key;
    std::optional<SecretText> passphrase;
};
using GitAuth = std::variant<None, UserPass, SshKey>;

// The string under key when it is not blank once trimmed; returned untrimmed.
std::optional<std::string> s(const Json& object, std::string_view key);

// From an item of the personal vault: "password" items give a user name and
// password, "sftp" items an SSH key (or, without one, a user name and password).
std::expected<GitAuth, std::string> auth_from_vault(framework::AppHandle& app, std::string_view id);
// The same choice for an item already read (kind and decrypted payload).
std::expected<GitAuth, std::string> auth_from_item(std::string_view kind, const Json& payload);

// A non-empty token with the user name ("x-access-token" when blank); else None.
GitAuth auth_from_token(const std::optional<std::string>& token, const std::optional<std::string>& username);

struct SshEndpoint {
    std::string host;
    std::uint16_t port = 22;
    bool operator==(const SshEndpoint&) const = default;
};

// The SSH host and port of a remote address: "ssh://", "ssh+git://" and
// "git+ssh://" addresses (schemes in any case) and the short "user@host:path"
// form; none for any other address.
std::optional<SshEndpoint> ssh_endpoint(std::string_view url);

// What an SSH transport needs of the same addresses: the endpoint, the user
// the address names (empty if none) and the repository's path on the host,
// percent-decoded in the "ssh://" forms.
struct SshAddress {
    SshEndpoint endpoint;
    std::string user;
    std::string path;
};
std::optional<SshAddress> ssh_address(std::string_view url);

// True when the remote address carries a password in its user part.
bool url_has_password(std::string_view url);
// The refusal to send a user name and password to this address: plain http
// to a host other than loopback. None when they may be sent.
std::optional<std::string> clear_text_refusal(std::string_view url);

}  // namespace quorvy::git_credentials
