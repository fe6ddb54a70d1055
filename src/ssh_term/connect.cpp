// One authenticated SSH session on a saved connection.
#include <libssh2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "common/text.hpp"
#include "ssh_term/ssh_term.hpp"
#include "team_vault/team_vault.hpp"

namespace quorvy::ssh_term {
namespace {

// Overwrites the whole buffer, also what a move left behind in it.
void wipe(std::optional<std::string>& text) {
    if (text) {
        text->resize(text->capacity());
        OPENSSL_cleanse(text->data(), text->size());
    }
    text.reset();
}

// Credentials leave memory with the attempt, whatever its outcome.
struct WipeOnExit {
    SshCredentials& c;
    ~WipeOnExit() {
        wipe(c.password);
        wipe(c.private_key);
        wipe(c.passphrase);
    }
};

std::expected<void, std::string> userauth_pubkey_blob(ssh_exec::Session& session, const std::string& user,
                                                      const std::string& key,
                                                      const std::optional<std::string>& passphrase) {
    const char* pass = passphrase && !passphrase->empty() ? passphrase->c_str() : nullptr;
    const int rc = libssh2_userauth_publickey_frommemory(session.raw(), user.data(), user.size(), nullptr, 0,
                                                         key.data(), key.size(), pass);
    if (rc != 0) return std::unexpected("ssh key auth failed: " + session.error());
    return {};
}

}  // namespace

std::expected<int, std::string> connect_tcp(const std::string& host, std::uint16_t port) {
    return ssh_exec::connect_tcp(host, port, std::chrono::milliseconds(15000));
}

std::expected<std::optional<SshCredentials>, std::string> team_credentials_for_conn(framework::AppHandle& app,
                                                                                   std::string_view conn_id) {
    return team_vault::ssh_credentials_for_conn(app, conn_id);
}

std::expected<Connected, std::string> connect_ssh(framework::AppHandle& app, std::string_view conn_id,
                                                  std::optional<SshCredentials> given, bool unattended) {
    if (!given && conn_id.size() >= 5 && conn_id.starts_with("team:")) return std::unexpected(std::string(kTeamNotResolved));
    SshCredentials creds;
    if (given) {
        creds = std::move(*given);
        wipe(given->password);
        wipe(given->private_key);
        wipe(given->passphrase);
    } else {
        auto read = vault::ssh_credentials_for_item(app, conn_id);
        if (!read) return std::unexpected(read.error());
        creds = std::move(*read);
    }
    WipeOnExit wiper{creds};

    auto fd = connect_tcp(creds.host, creds.port);
    if (!fd) return std::unexpected(fd.error());
    const int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto created = ssh_exec::Session::create(*fd);
    if (!created) return std::unexpected(created.error());
    std::unique_ptr<ssh_exec::Session> session = std::move(*created);
    LIBSSH2_SESSION* s = session->raw();
    libssh2_session_set_blocking(s, 1);
    session->set_timeout_ms(15000);
    if (auto shaken = session->handshake(std::chrono::milliseconds(15000)); !shaken)
        return std::unexpected("ssh handshake with " + creds.host + ":" + std::to_string(creds.port) +
                               " failed: " + shaken.error());

    TrustStamp stamp = ssh_known_hosts::current_trust(creds.host, creds.port);
    if (auto ok = ssh_known_hosts::verify_session(app, s, creds.host, creds.port, unattended); !ok)
        return std::unexpected(ok.error());

    if (creds.private_key && !common::trim(*creds.private_key).empty()) {
        if (auto ok = userauth_pubkey_blob(*session, creds.username, *creds.private_key, creds.passphrase); !ok)
            return std::unexpected(ok.error());
    } else if (!creds.password) {
        return std::unexpected(std::string(kNoCredentials));
    } else {
        const int rc = libssh2_userauth_password_ex(s, creds.username.data(),
                                                    static_cast<unsigned int>(creds.username.size()),
                                                    creds.password->data(),
                                                    static_cast<unsigned int>(creds.password->size()), nullptr);
        if (rc != 0) return std::unexpected("ssh password auth failed: " + session->error());
    }
    if (!libssh2_userauth_authenticated(s)) return std::unexpected(std::string("ssh authentication failed"));
    return Connected{std::move(session), std::move(stamp), {creds.username, creds.host, creds.port}};
}

}  // namespace quorvy::ssh_term
