// Sessions by connection id, connecting over FTP, FTPS and SFTP, and the ways
// a session leaves the registry.
#include "ftp/session.hpp"

#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "common/log.hpp"
#include "common/text.hpp"
#include "ftp/sftp.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_term/ssh_term.hpp"
#include "sync/db/db.hpp"

namespace quorvy::ftp {
namespace {

// Opens FTP, FTPS and SFTP connections, keeps them in a process-wide map by connection id and
// closes them. connect() takes the id's old session out, builds the new one without the map's
// lock, then registers it. Callers copy the shared entry with get_session() and lock it
// afterwards, so a session removed from the map lives on until its last holder lets go. Steps on
// the map are short and locked, while goodbyes and the end of a session, which can touch the
// network, come after that lock is released.
auto log() {
    static auto logger = common::logger("quorvy::ftp");
    return logger;
}

// The two registries. Single steps are atomic; no step runs network work or
// waits for a session's own lock while holding the map's.
struct Registry {
    // Guards both maps. It is not recursive, so code holding it must not call the helpers below
    // that take it themselves.
    std::mutex lock;
    std::unordered_map<std::string, SessionEntry> sessions;
    // Connection id to the host id of its trust stamp. An entry can outlast its session:
    // disconnect() takes out the session alone.
    std::unordered_map<std::string, std::string> sftp_hosts;
};
Registry& registry() {
    static Registry r;
    return r;
}

// Returns what the id held before, or null. The caller drops it after the map's lock is gone,
// because the last release may close a channel over the network.
SessionEntry exchange_session(const std::string& conn_id, SessionEntry entry) {
    std::lock_guard g(registry().lock);
    auto& slot = registry().sessions[conn_id];
    return std::exchange(slot, std::move(entry));
}

std::expected<FtpSession, std::string> connect_ftp(const std::string& protocol, const std::string& host,
                                                   std::uint16_t port, const std::string& username,
                                                   const std::optional<std::string>& password) {
    auto fd = ssh_term::connect_tcp(host, port);
    if (!fd) return std::unexpected(fd.error());
    const std::string where = host + ":" + std::to_string(port);
    const int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A stuck server never holds a session forever: sends are bounded like reads.
    timeval send_limit{30, 0};
    ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &send_limit, sizeof send_limit);
    auto control = FtpControl::open(*fd);
    if (!control) return std::unexpected("ftp connect to " + where + " failed: " + control.error());
    FtpControl& c = **control;
    // TLS comes before USER and PASS so that the login travels encrypted. A failure here ends the
    // connect instead of going on in plain FTP.
    if (protocol == "ftps") {
        if (auto init = c.init_tls(); !init) return std::unexpected("tls init failed: " + init.error());
        if (auto up = c.upgrade_tls(host); !up) return std::unexpected("ftps tls upgrade failed: " + up.error());
    }
    auto user = c.command("USER " + username);
    if (!user) return std::unexpected("ftp login failed: " + user.error());
    // 331 asks for a password, and a missing one goes out as an empty PASS. 230 means the user is
    // already logged in.
    if (user->code == 331) {
        auto pass = c.expect("PASS " + password.value_or(""), {230});
        if (!pass) return std::unexpected("ftp login failed: " + pass.error());
    } else if (user->code != 230) {
        return std::unexpected("ftp login failed: " + invalid_response(*user));
    }
    if (auto type = c.expect("TYPE I", {200}); !type)
        log()->warn("ftp: could not switch to binary mode: {}", type.error());
    std::string home = "/";
    if (auto pwd = c.expect("PWD", {257})) {
        // The path lies between the first and the last quote: for "/home/x" is current, they stand
        // at 0 and 8, so seven characters from 1 are taken. With fewer than two quotes home stays
        // "/".
        const auto first = pwd->text.find('"');
        const auto last = pwd->text.rfind('"');
        if (first != std::string::npos && last != first) home = pwd->text.substr(first + 1, last - first - 1);
    }
    return FtpSession{FtpConn{std::move(home), std::move(*control)}};
}

std::expected<FtpSession, std::string> connect_sftp(framework::AppHandle& app, const std::string& host,
                                                    std::uint16_t port, const std::string& username,
                                                    const std::optional<std::string>& password,
                                                    const std::optional<std::string>& private_key,
                                                    const std::optional<std::string>& passphrase) {
    auto fd = ssh_term::connect_tcp(host, port);
    if (!fd) return std::unexpected(fd.error());
    const int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto created = ssh_exec::Session::create(*fd);
    if (!created) return std::unexpected(created.error());
    // From here an early return destroys conn, which frees its channel, if one was opened, before
    // the session.
    SftpConn conn;
    conn.session = std::move(*created);
    LIBSSH2_SESSION* s = conn.session->raw();
    libssh2_session_set_blocking(s, 1);
    conn.session->set_timeout_ms(15000);
    if (auto shaken = conn.session->handshake(std::chrono::milliseconds(15000)); !shaken)
        return std::unexpected("ssh handshake with " + host + ":" + std::to_string(port) +
                               " failed: " + shaken.error());
    // The host key is checked before the key or password is used, so an unaccepted server gets no
    // login.
    if (auto ok = ssh_known_hosts::verify_session(app, s, host, port, false); !ok) return std::unexpected(ok.error());
    // A key that is more than white space wins over the password, and its failure does not fall
    // back to it. An empty passphrase counts as none.
    if (private_key && !common::trim_unicode_space(*private_key).empty()) {
        const char* pass = passphrase && !passphrase->empty() ? passphrase->c_str() : nullptr;
        if (libssh2_userauth_publickey_frommemory(s, username.data(), username.size(), nullptr, 0,
                                                  private_key->data(), private_key->size(), pass) != 0)
            return std::unexpected("ssh key auth failed: " + conn.session->error());
    } else if (!password) {
        return std::unexpected(std::string("no password or private key provided"));
    } else if (libssh2_userauth_password_ex(s, username.data(), static_cast<unsigned>(username.size()),
                                            password->data(), static_cast<unsigned>(password->size()),
                                            nullptr) != 0) {
        return std::unexpected("ssh password auth failed: " + conn.session->error());
    }
    if (!libssh2_userauth_authenticated(s)) return std::unexpected(std::string("ssh authentication failed"));
    if (auto started = sftp_start(conn, std::chrono::milliseconds(15000)); !started)
        return std::unexpected("sftp channel open failed: " + started.error());
    // A replacement a run cut short is finished before the server is used.
    if (auto data = sync::app_local_data_dir(app)) {
        // The host is normalized so that two spellings of it which normalize alike find the same
        // records.
        conn.records = {*data / "ftp", replace_server(username, ssh_known_hosts::normalize_host(host), port)};
        repair_replaces(conn);
    }
    conn.home = sftp_realpath(conn, ".").value_or("/");
    // Connecting ran under 15 seconds a wait; operations from here on get 30.
    conn.session->set_timeout_ms(30000);
    return FtpSession{std::move(conn)};
}

}  // namespace

// The channel is nulled in the source so that one owner frees it, and half-sent or half-read bytes
// move with it. Do not move a connection while a packet reader or writer on it lives: those keep
// references into its wire.
SftpConn::SftpConn(SftpConn&& other) noexcept
    : home(std::move(other.home)),
      session(std::move(other.session)),
      channel(std::exchange(other.channel, nullptr)),
      records(std::move(other.records)),
      wire(std::move(other.wire)),
      call_slice_ms(other.call_slice_ms),
      call_cancel(other.call_cancel) {}

// Needs the session still alive when there is a channel. The channel is nulled as it is freed, so
// a second call does nothing.
void sftp_stop(SftpConn& conn) {
    if (!conn.channel) return;
    if (!conn.wire.broken || !conn.session) {
        libssh2_channel_free(std::exchange(conn.channel, nullptr));
        return;
    }
    // A channel the server broke (a flood, a packet without end) is not
    // waited on for its close: the server may never send it.
    const long saved = libssh2_session_get_timeout(conn.session->raw());
    conn.session->set_timeout_ms(kCallSliceMs);
    conn.session->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallSliceMs));
    libssh2_channel_free(std::exchange(conn.channel, nullptr));
    conn.session->set_read_deadline(std::nullopt);
    conn.session->set_timeout_ms(saved);
}

SftpConn::~SftpConn() { sftp_stop(*this); }

const std::string& FtpSession::home() const {
    // The lambda names its reference return type; without it the string would be copied and the
    // returned reference would dangle.
    return std::visit([](const auto& c) -> const std::string& { return c.home; }, conn);
}

// The returned copy of the pointer keeps the session alive even if another thread removes the id
// right after. A null slot counts as not connected.
std::expected<SessionEntry, std::string> get_session(const std::string& conn_id) {
    std::lock_guard g(registry().lock);
    auto it = registry().sessions.find(conn_id);
    if (it == registry().sessions.end() || !it->second) return std::unexpected("not connected: " + conn_id);
    return it->second;
}

// Waits for the gate, then takes the session's lock; try_lock_session() keeps the same order. Must
// not be called with the map's lock held.
std::expected<SessionLock, std::string> lock_session(const SessionEntry& entry) {
    std::unique_lock gate(entry->gate);
    auto lock = entry->session.lock();
    if (!lock) return std::unexpected(std::string(kPoisoned));
    return SessionLock(std::move(gate), std::move(*lock));
}

// An empty optional means busy, an error inside means poisoned. SessionLock frees the gate last,
// so whoever gets the gate does not wait for another SessionLock.
std::optional<std::expected<SessionLock, std::string>> try_lock_session(const SessionEntry& entry) {
    std::unique_lock gate(entry->gate, std::try_to_lock);
    if (!gate.owns_lock()) return std::nullopt;
    auto lock = entry->session.lock();
    if (!lock) return std::expected<SessionLock, std::string>(std::unexpected(std::string(kPoisoned)));
    return std::expected<SessionLock, std::string>(SessionLock(std::move(gate), std::move(*lock)));
}

void close_session(const SessionEntry& entry) {
    if (!entry) return;
    auto tried = try_lock_session(entry);
    // A busy or poisoned session gets no goodbye; its connection goes when the last holder drops
    // the entry.
    if (!tried || !*tried) return;
    FtpSession& session = ***tried;
    if (auto* sftp = std::get_if<SftpConn>(&session.conn)) {
        libssh2_session_disconnect_ex(sftp->session->raw(), SSH_DISCONNECT_BY_APPLICATION, "disconnect", "");
    } else if (auto* ftp = std::get_if<FtpConn>(&session.conn)) {
        (void)ftp->control->expect("QUIT", {221});
    }
}

std::vector<std::pair<std::string, SessionEntry>> session_snapshot() {
    std::lock_guard g(registry().lock);
    return {registry().sessions.begin(), registry().sessions.end()};
}

// Compares the entry itself, so a session that has since reconnected under the same id stays. The
// caller's reference keeps the erased one from being destroyed under the lock.
bool remove_if_current(const std::string& conn_id, const SessionEntry& entry) {
    std::lock_guard g(registry().lock);
    auto it = registry().sessions.find(conn_id);
    if (it == registry().sessions.end() || it->second != entry) return false;
    registry().sessions.erase(it);
    return true;
}

// Gives null for an unknown id, which close_session() accepts.
SessionEntry take_session(const std::string& conn_id) {
    std::lock_guard g(registry().lock);
    auto node = registry().sessions.extract(conn_id);
    return node ? std::move(node.mapped()) : nullptr;
}

void forget_sftp_host(const std::string& conn_id) {
    std::lock_guard g(registry().lock);
    registry().sftp_hosts.erase(conn_id);
}

bool is_connected(const std::string& conn_id) { return get_session(conn_id).has_value(); }

std::expected<std::string, std::string> connect(framework::AppHandle& app, const std::string& conn_id,
                                                const std::string& protocol, const std::string& host,
                                                std::uint16_t port, const std::string& username,
                                                std::optional<std::string> password,
                                                std::optional<std::string> private_key,
                                                std::optional<std::string> passphrase) {
    close_session(take_session(conn_id));
    // Read before connecting, because cache_if_current() is later given this stamp to decide
    // whether the finished session may be registered.
    const ssh_known_hosts::TrustStamp stamp = ssh_known_hosts::current_trust(host, port);
    auto made = protocol == "sftp" ? connect_sftp(app, host, port, username, password, private_key, passphrase)
                                   : connect_ftp(protocol, host, port, username, password);
    if (!made) return std::unexpected(made.error());
    std::string home = made->home();
    const bool sftp = made->is_sftp();
    auto entry = std::make_shared<SessionCell>(std::move(*made));
    if (sftp) {
        // Declared outside the callback so that a session registered meanwhile under this id is
        // released after the map's lock.
        SessionEntry displaced;
        auto registered = ssh_known_hosts::cache_if_current(stamp, [&] {
            std::lock_guard g(registry().lock);
            registry().sftp_hosts[conn_id] = stamp.host_id;
            displaced = std::exchange(registry().sessions[conn_id], entry);
        });
        if (!registered) {
            close_session(entry);
            return std::unexpected(registered.error());
        }
    } else {
        // The id may have belonged to an SFTP connection before; its host entry must not tie this
        // FTP session to that host.
        forget_sftp_host(conn_id);
        (void)exchange_session(conn_id, entry);
    }
    health::watch(app);
    return home;
}

void disconnect(const std::string& conn_id) {
    sweep_transfers(conn_id);
    close_session(take_session(conn_id));
}

void disconnect_all() {
    sweep_transfers(std::nullopt);
    for (auto& [id, entry] : session_snapshot()) close_session(take_session(id));
}

std::size_t drop_sftp_sessions_for_host(const std::string& host_id) {
    std::vector<std::string> ids;
    {
        // Ids are gathered first, since the steps below take the same lock and erase from the map
        // being walked.
        std::lock_guard g(registry().lock);
        for (auto& [id, host] : registry().sftp_hosts)
            if (host == host_id) ids.push_back(id);
    }
    std::size_t closed = 0;
    for (const auto& id : ids) {
        forget_sftp_host(id);
        sweep_transfers(id);
        // An id can be listed with no session left, so the count covers sessions really taken out.
        if (auto entry = take_session(id)) {
            close_session(entry);
            ++closed;
        }
    }
    return closed;
}

}  // namespace quorvy::ftp
