// The remote callbacks of one network step: credentials offered at most three
// times, never in the clear to a host beyond loopback, and every SSH host key
// checked against the known-hosts store.
#include "common/log.hpp"
#include "common/text.hpp"
#include "git_sync/remote.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"

namespace quorvy::git_sync {
namespace {

auto log() { return common::logger("quorvy::git_sync"); }

inline constexpr std::string_view kAuthFailed =
    "authentication failed \u2014 check the credentials for this repository";
inline constexpr std::string_view kNeedsCredentials = "this repository needs credentials";
inline constexpr std::string_view kNoSshKey = "this remote does not accept an SSH key";
inline constexpr std::string_view kNoHostKey = "the SSH server presented no host key";

thread_local std::optional<std::string> hostkey_refusal;

int fail(std::string_view message, int code = GIT_EUSER) {
    git_error_set_str(GIT_ERROR_CALLBACK, std::string(message).c_str());
    return code;
}

int on_credentials(git_credential** out, const char* url, const char* user_from_url, unsigned int allowed,
                   void* payload) {
    auto& st = *static_cast<CallbackState*>(payload);
    const std::string url_user = user_from_url ? user_from_url : "";
    // SSH asks for the user name alone first when the address names none.
    if (allowed == GIT_CREDENTIAL_USERNAME) {
        if (auto* up = std::get_if<git_credentials::UserPass>(&st.auth))
            return git_credential_username_new(out, up->username.c_str());
        if (auto* key = std::get_if<git_credentials::SshKey>(&st.auth))
            return git_credential_username_new(out, key->username.c_str());
        return fail(kNeedsCredentials, GIT_EAUTH);
    }
    if (++st.attempts > 3) return fail(kAuthFailed, GIT_EAUTH);
    if (std::holds_alternative<git_credentials::None>(st.auth)) return fail(kNeedsCredentials, GIT_EAUTH);
    if (auto* up = std::get_if<git_credentials::UserPass>(&st.auth)) {
        if (auto refusal = clear_text_refusal(url ? url : "")) return fail(*refusal);
        return git_credential_userpass_plaintext_new(out, up->username.c_str(), up->password.c_str());
    }
    const auto& key = std::get<git_credentials::SshKey>(st.auth);
    if (!(allowed & GIT_CREDENTIAL_SSH_KEY)) return fail(kNoSshKey);
    const std::string& user = url_user.empty() ? key.username : url_user;
    return git_credential_ssh_key_memory_new(out, user.c_str(), nullptr, key.private_key.c_str(),
                                             key.passphrase ? key.passphrase->c_str() : nullptr);
}

int refuse_host_key(std::string_view host, std::uint16_t port, std::string reason) {
    log()->warn("git: host key for {}:{} not accepted: {}", host, port, reason);
    hostkey_refusal = reason;
    return fail(reason, GIT_ECERTIFICATE);
}

int on_certificate(git_cert* cert, int /*valid*/, const char* host, void* payload) {
    auto& st = *static_cast<CallbackState*>(payload);
    const bool ssh_key = cert && cert->cert_type == GIT_CERT_HOSTKEY_LIBSSH2;
    // TLS certificates keep libgit2's own verdict.
    if (!st.endpoint && !ssh_key) return GIT_PASSTHROUGH;
    const std::string seen = host ? host : "";
    // An SSH connection to a host the address does not let us name is never trusted.
    if (!st.endpoint || ssh_known_hosts::normalize_host(seen) != ssh_known_hosts::normalize_host(st.endpoint->host))
        return refuse_host_key(seen, st.endpoint ? st.endpoint->port : 22,
                               "HOST_KEY_REJECTED: the SSH host " + seen +
                                   " cannot be read from the remote address, so its host key is not trusted");
    const auto* hostkey = ssh_key ? reinterpret_cast<const git_cert_hostkey*>(cert) : nullptr;
    if (!hostkey || !(hostkey->type & GIT_CERT_SSH_RAW) || !hostkey->hostkey || hostkey->hostkey_len == 0)
        return fail(kNoHostKey, GIT_ECERTIFICATE);
    std::span<const unsigned char> blob(reinterpret_cast<const unsigned char*>(hostkey->hostkey),
                                        hostkey->hostkey_len);
    auto verdict = ssh_known_hosts::verify_blob(*st.app, blob, "unknown", st.endpoint->host, st.endpoint->port, false);
    if (verdict) return 0;
    return refuse_host_key(st.endpoint->host, st.endpoint->port, verdict.error());
}

int on_push_update(const char* /*refname*/, const char* status, void* payload) {
    if (status) static_cast<CallbackState*>(payload)->rejection = std::string(status);
    return 0;
}

}  // namespace

RemoteCallbacks::RemoteCallbacks(framework::AppHandle& app, GitAuth auth, std::string url)
    : state_(std::make_unique<CallbackState>()), bounds_(std::make_unique<NetBounds>(net_limits())) {
    state_->app = &app;
    state_->auth = std::move(auth);
    state_->endpoint = git_credentials::ssh_endpoint(url);
    state_->url = std::move(url);
    git_remote_init_callbacks(&inner_, GIT_REMOTE_CALLBACKS_VERSION);
    inner_.credentials = &on_credentials;
    inner_.certificate_check = &on_certificate;
    inner_.payload = state_.get();
    callbacks_ = bounds_->wrap(inner_);
}

void RemoteCallbacks::record_push_refusals() {
    inner_.push_update_reference = &on_push_update;
    callbacks_ = bounds_->wrap(inner_);
}

RemoteCallbacks make_callbacks(framework::AppHandle& app, GitAuth auth, std::string url) {
    ensure_libgit2();
    hostkey_refusal.reset();
    return RemoteCallbacks(app, std::move(auth), std::move(url));
}

bool hostkey_refused() { return hostkey_refusal.has_value(); }

std::string explain(std::string_view op, std::string_view message) {
    std::optional<std::string> refusal = std::exchange(hostkey_refusal, std::nullopt);
    return std::string(op) + " failed: " + (refusal ? *refusal : std::string(message));
}

}  // namespace quorvy::git_sync
