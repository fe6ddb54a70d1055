// The trust-on-first-use check of a presented host key.
#include <libssh2.h>

#include <chrono>

#include "common/log.hpp"
#include "framework/framework.hpp"
#include "ssh_known_hosts/prompt.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_known_hosts/store.hpp"

namespace quorvy::ssh_known_hosts {
namespace {

auto log() { return common::logger("quorvy::ssh_known_hosts"); }

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Turns a refusal into the text the caller returns. Only a changed key also emits an event, with
// the saved and the presented key side by side; the log line names the host as the caller wrote
// it, the payload the normalised one.
std::string refuse(framework::AppHandle& app, std::string_view caller_host, const HostKeyError& error) {
    if (const auto* c = std::get_if<HostKeyError::Changed>(&error.kind)) {
        log()->warn("ssh: host key for {}:{} changed; connection refused", caller_host, c->port);
        Json payload = Json::object();
        payload["host"] = c->host;
        payload["port"] = c->port;
        payload["savedKeyType"] = c->saved.key_type;
        payload["savedFingerprint"] = c->saved.fingerprint;
        payload["savedAtMs"] = c->saved.added_at_ms;
        payload["keyType"] = c->key_type;
        payload["fingerprint"] = c->fingerprint;
        app.emit("ssh:host_key_changed", payload);
    }
    return error.text();
}

}  // namespace

std::expected<void, std::string> verify_session(framework::AppHandle& app, LIBSSH2_SESSION* session,
                                                std::string_view host, std::uint16_t port, bool unattended) {
    std::size_t len = 0;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = session ? libssh2_session_hostkey(session, &len, &type) : nullptr;
    // A null session ends here too, since key is then null.
    if (!key || len == 0)
        return std::unexpected("HOST_KEY_REJECTED: " + std::string(host) + ":" + std::to_string(port) +
                               " presented no host key");
    std::span<const unsigned char> blob(reinterpret_cast<const unsigned char*>(key), len);
    return verify_blob(app, blob, libssh2_key_type_name(type), host, port, unattended);
}

// Decides in a fixed order: saved key, unattended refusal, question, save. The store lock is not
// held while the user is asked, so other checks can go on during the wait.
std::expected<void, std::string> verify_blob(framework::AppHandle& app, std::span<const unsigned char> blob,
                                             std::string_view fallback_key_type, std::string_view host,
                                             std::uint16_t port, bool unattended) {
    const std::string print = fingerprint(blob);
    const std::string type = key_type_of(blob, fallback_key_type);
    auto path = store_path(app);
    if (!path) return std::unexpected(path.error());
    auto hosts = store::hosts_for_check(*path);
    if (!hosts) return std::unexpected(refuse(app, host, hosts.error()));
    // Taken before the question, so the saved time is that of the check and not of the user's
    // answer.
    const std::uint64_t started = now_ms();
    const std::string normal = normalize_host(host);
    for (const KnownHost& saved : *hosts) {
        if (saved.port != port || saved.host != normal) continue;
        // Type and fingerprint must both match. A host saved with ssh-ed25519 that now presents
        // ssh-rsa is refused as changed and does not lead to a new question.
        if (saved.key_type == type && saved.fingerprint == print) return {};
        return std::unexpected(refuse(app, host, HostKeyError{HostKeyError::Changed{normal, port, saved, type, print}}));
    }
    // Comes after the comparison, so unattended connections still accept a saved key and still
    // report a changed one.
    if (unattended)
        return std::unexpected(refuse(app, host, HostKeyError{HostKeyError::Untrusted{normal, port, type, print}}));
    if (!prompt::ask(app, normal, port, type, print))
        return std::unexpected(refuse(app, host, HostKeyError{HostKeyError::Rejected{normal, port}}));
    // The store may have changed during the question. If two connections were accepted with
    // different keys for one host, the second save finds the first and is refused; with the same
    // key it succeeds without a write.
    auto saved = store::upsert(*path, KnownHost{normal, port, type, print, started});
    if (!saved) return std::unexpected(refuse(app, host, saved.error()));
    return {};
}

}  // namespace quorvy::ssh_known_hosts
