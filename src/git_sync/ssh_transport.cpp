// The SSH subtransport of a git network call: a session of our own, made as
// the terminals make theirs (a bounded connect, the handshake with its deadline
// and its bound on what may come before the server's version line), its host
// key and credentials asked through the call's callbacks, then git's command
// on one channel, every wait within the call's bounds.
#include <git2.h>
#include <git2/sys/credential.h>
#include <git2/sys/transport.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "git_credentials/git_credentials.hpp"
#include "git_sync/net_bounds.hpp"
#include "ssh_exec/ssh_exec.hpp"

namespace quorvy::git_sync {
namespace {

using Clock = NetBounds::Clock;
using namespace std::chrono_literals;

// The terminals' bounds on a connect and a handshake.
constexpr auto kConnectLimit = 15000ms;
// The upper limit for one handshake: open_stream takes the smaller of this and the call's own
// remaining time.
constexpr auto kHandshakeLimit = 15000ms;

struct SshStream;

// Made by ssh_subtransport and deleted by sub_free. The bounds are borrowed and have to outlive
// it.
struct SshSubtransport {
    git_smart_subtransport parent;  // first: libgit2 holds a pointer to it
    git_transport* owner;
    NetBounds* bounds;
    // The one open stream, or null. stream_free clears it, so a stream libgit2 has already freed
    // is not freed again by sub_close.
    SshStream* current = nullptr;
};

// One connection with its session and one channel, carrying both the reference listing and the
// request that follows it.
struct SshStream {
    git_smart_subtransport_stream parent;  // first, as above
    SshSubtransport* sub = nullptr;
    std::unique_ptr<ssh_exec::Session> session;
    LIBSSH2_CHANNEL* channel = nullptr;
    // The channel is freed here, before the members go, because it needs its session alive.
    // Freeing may exchange messages with the server, so the wait is cut to one second. A stream
    // that failed before its channel was opened has nothing to free.
    ~SshStream() {
        if (!channel) return;
        session->set_timeout_ms(1000);
        libssh2_channel_free(channel);
    }
};

int fail(const std::string& text) {
    git_error_set_str(GIT_ERROR_SSH, text.c_str());
    return -1;
}

// Rounded up: a wait given this many milliseconds ends at until, not before it.
std::chrono::milliseconds left(Clock::time_point until) {
    // With 2.3 ms left this gives 3 ms. A deadline already passed gives 1 ms and not 0, which
    // libssh2 would take as no time-out at all.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()), 1ms);
}

// A libssh2 call that failed: a time-out is the bound whose time ran out.
int session_failed(NetBounds& b, ssh_exec::Session& s, Clock::time_point until, const std::string& step) {
    if (s.last_errno() == LIBSSH2_ERROR_TIMEOUT) {
        // The later of the two moments is passed on, so a time-out that libssh2 reports slightly
        // early is still judged as a wait that lasted until its deadline. If no bound turns out to
        // be exceeded, the session's own error is reported below.
        const int rc = b.read_failed(-1, std::max(until, Clock::now()));
        if (rc < 0 && b.exceeded() != NetBound::none) return rc;
    }
    return fail(step + ": " + s.error());
}

// The key as libgit2's own SSH transport describes it to the certificate callback.
int check_host_key(SshSubtransport& t, ssh_exec::Session& s, const std::string& host) {
    // Runs on a session whose handshake is done. The certificate points at the key inside the
    // session without copying it, so it is valid only during this call. Each hash sets its flag in
    // cert.type only when libssh2 could supply it, which tells the callback which fields to read.
    git_cert_hostkey cert{};
    cert.parent.cert_type = GIT_CERT_HOSTKEY_LIBSSH2;
    std::size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(s.raw(), &len, &type);
    if (!key || len == 0) return fail("the SSH server presented no host key");
    cert.type = GIT_CERT_SSH_RAW;
    cert.hostkey = key;
    cert.hostkey_len = len;
    // libgit2 and libssh2 number the key types from RSA to ED25519 alike, so the cast holds within
    // that range. Other values become unknown.
    cert.raw_type = type >= LIBSSH2_HOSTKEY_TYPE_RSA && type <= LIBSSH2_HOSTKEY_TYPE_ED25519
                        ? static_cast<git_cert_ssh_raw_type_t>(type)
                        : GIT_CERT_SSH_RAW_TYPE_UNKNOWN;
    if (const char* h = libssh2_hostkey_hash(s.raw(), LIBSSH2_HOSTKEY_HASH_MD5)) {
        std::memcpy(cert.hash_md5, h, sizeof cert.hash_md5);
        cert.type = static_cast<git_cert_ssh_t>(cert.type | GIT_CERT_SSH_MD5);
    }
    if (const char* h = libssh2_hostkey_hash(s.raw(), LIBSSH2_HOSTKEY_HASH_SHA1)) {
        std::memcpy(cert.hash_sha1, h, sizeof cert.hash_sha1);
        cert.type = static_cast<git_cert_ssh_t>(cert.type | GIT_CERT_SSH_SHA1);
    }
    if (const char* h = libssh2_hostkey_hash(s.raw(), LIBSSH2_HOSTKEY_HASH_SHA256)) {
        std::memcpy(cert.hash_sha256, h, sizeof cert.hash_sha256);
        cert.type = static_cast<git_cert_ssh_t>(cert.type | GIT_CERT_SSH_SHA256);
    }
    // Empties the thread's last error, so that an older message is not taken for the callback's.
    git_error_clear();
    // The 0 says that the key has not been found valid so far; the decision is the callback's.
    const int rc = git_transport_smart_certificate_check(t.owner, &cert.parent, 0, host.c_str());
    // A host key nobody checks is not trusted.
    if (rc == GIT_PASSTHROUGH) return fail("the SSH host key of " + host + " cannot be checked for this call");
    if (rc < 0 && !git_error_last()) return fail("the SSH host key of " + host + " was not accepted");
    return rc < 0 ? rc : 0;
}

// Makes one login attempt and returns 0 even when the server refuses it: authenticate learns the
// outcome from the session. A negative result ends the whole call, which happens on a time-out or
// a credential kind that SSH cannot use.
int authenticate_with(NetBounds& b, ssh_exec::Session& s, git_credential* cred) {
    const auto until = b.read_until();
    s.set_timeout_ms(left(until).count());
    LIBSSH2_SESSION* raw = s.raw();
    int rc = 0;
    switch (cred->credtype) {
        case GIT_CREDENTIAL_SSH_MEMORY: {
            auto* k = reinterpret_cast<git_credential_ssh_key*>(cred);
            // Here the struct's key fields hold the key texts themselves, whereas in the next case
            // they hold file paths. The public key may be null and then counts as length 0.
            rc = libssh2_userauth_publickey_frommemory(raw, k->username, std::strlen(k->username), k->publickey,
                                                       k->publickey ? std::strlen(k->publickey) : 0, k->privatekey,
                                                       std::strlen(k->privatekey), k->passphrase);
            break;
        }
        case GIT_CREDENTIAL_SSH_KEY: {
            auto* k = reinterpret_cast<git_credential_ssh_key*>(cred);
            rc = libssh2_userauth_publickey_fromfile_ex(raw, k->username, static_cast<unsigned>(std::strlen(k->username)),
                                                        k->publickey, k->privatekey, k->passphrase);
            break;
        }
        case GIT_CREDENTIAL_USERPASS_PLAINTEXT: {
            auto* p = reinterpret_cast<git_credential_userpass_plaintext*>(cred);
            rc = libssh2_userauth_password_ex(raw, p->username, static_cast<unsigned>(std::strlen(p->username)),
                                              p->password, static_cast<unsigned>(std::strlen(p->password)), nullptr);
            break;
        }
        default: return fail("this kind of credential does not reach an SSH server");
    }
    if (rc == LIBSSH2_ERROR_TIMEOUT) return session_failed(b, s, until, "ssh authentication");
    return 0;  // a refused login asks the callback again
}

// Settles the user name first, since SSH ties the list of login methods to a user, then asks for
// credentials until the session is authenticated or something fails.
int authenticate(SshSubtransport& t, ssh_exec::Session& s, std::string user) {
    NetBounds& b = *t.bounds;
    if (user.empty()) {
        git_credential* cred = nullptr;
        const int rc = git_transport_smart_credentials(&cred, t.owner, nullptr, GIT_CREDENTIAL_USERNAME);
        if (rc == GIT_PASSTHROUGH) return fail("the SSH address names no user");
        if (rc < 0) return rc;
        if (cred->credtype == GIT_CREDENTIAL_USERNAME)
            user = reinterpret_cast<git_credential_username*>(cred)->username;
        // The name was copied above, so the credential can go before the emptiness check returns.
        cred->free(cred);
        if (user.empty()) return fail("the SSH address names no user");
    }
    auto until = b.read_until();
    s.set_timeout_ms(left(until).count());
    const char* methods = libssh2_userauth_list(s.raw(), user.c_str(), static_cast<unsigned>(user.size()));
    if (!methods) {
        // No list can also mean success: asking for it tries a login without credentials, and a
        // server that accepts that leaves nothing more to do.
        if (libssh2_userauth_authenticated(s.raw())) return 0;
        return session_failed(b, s, until, "ssh authentication");
    }
    // Copied because the list lives in memory owned by the session, which the login attempts below
    // go on using. A list of "publickey,password" allows all three credential kinds;
    // "keyboard-interactive" alone allows none and fails.
    const std::string offered = methods;
    unsigned allowed = 0;
    if (offered.find("publickey") != std::string::npos) allowed |= GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_SSH_MEMORY;
    if (offered.find("password") != std::string::npos) allowed |= GIT_CREDENTIAL_USERPASS_PLAINTEXT;
    if (allowed == 0) return fail("the SSH server offers no login this client makes: " + offered);
    // The callback counts its attempts and ends them.
    while (!libssh2_userauth_authenticated(s.raw())) {
        if (int rc = b.check_time(); rc < 0) return rc;
        git_credential* cred = nullptr;
        const int rc = git_transport_smart_credentials(&cred, t.owner, user.c_str(), static_cast<int>(allowed));
        if (rc == GIT_PASSTHROUGH) return fail("this repository needs credentials");
        if (rc < 0) return rc;
        const int tried = authenticate_with(b, s, cred);
        // Freed before the result is looked at, so each round releases its credential on both ways
        // out.
        cred->free(cred);
        if (tried < 0) return tried;
    }
    return 0;
}

// The server hands the command to a shell, so the path must arrive as one literal word. A quote
// inside closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shell_quoted(const std::string& path) {
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int stream_read(git_smart_subtransport_stream* stream, char* buffer, size_t size, size_t* got) {
    auto* s = reinterpret_cast<SshStream*>(stream);
    NetBounds& b = *s->sub->bounds;
    *got = 0;
    if (int rc = b.check_time(); rc < 0) return rc;
    // Taken once before the loop, so repeated waits share one deadline and do not extend it.
    const auto until = b.read_until();
    ssize_t n = 0;
    do {
        // libssh2 counts a call's time-out from a clock of whole seconds: a
        // wait it ends before the deadline goes on for what is left.
        s->session->set_timeout_ms(left(until).count());
        n = libssh2_channel_read(s->channel, buffer, size);
    } while (n == LIBSSH2_ERROR_TIMEOUT && Clock::now() < until);
    if (n < 0) return session_failed(b, *s->session, until, "ssh read");
    *got = static_cast<size_t>(n);
    // The bytes are counted after they arrive, so this read can still fail when they pass a bound.
    // At the end of the channel n is 0, which is handed on as an empty read.
    return b.received(buffer, *got);
}

int stream_write(git_smart_subtransport_stream* stream, const char* buffer, size_t len) {
    auto* s = reinterpret_cast<SshStream*>(stream);
    NetBounds& b = *s->sub->bounds;
    // Comes before the first byte goes out: from here on the remote's answer phase is over for the
    // bounds.
    b.on_write();
    while (len > 0) {
        if (int rc = b.check_time(); rc < 0) return rc;
        const auto until = b.read_until();
        s->session->set_timeout_ms(left(until).count());
        const ssize_t n = libssh2_channel_write(s->channel, buffer, len);
        if (n < 0) return session_failed(b, *s->session, until, "ssh write");
        // A write may take only part of the buffer. If 70000 bytes are given and 32768 are taken,
        // the next round sends the remaining 37232 with a newly computed deadline.
        buffer += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void stream_free(git_smart_subtransport_stream* stream) {
    auto* s = reinterpret_cast<SshStream*>(stream);
    // Has to come before the delete, or the subtransport would keep a dangling pointer that
    // sub_action and sub_close would use.
    if (s->sub && s->sub->current == s) s->sub->current = nullptr;
    delete s;
}

// Connects, shakes hands, checks the host key, logs in and starts git's command, in that order.
// The stream is held by a unique_ptr until the end, so an early return frees what was built, and
// out is written only on success.
int open_stream(SshSubtransport& t, const char* url, git_smart_service_t action, SshStream** out) {
    NetBounds& b = *t.bounds;
    auto address = git_credentials::ssh_address(url ? url : "");
    if (!address) return fail(std::string("not an SSH address: ") + (url ? url : ""));
    const std::string& host = address->endpoint.host;
    const std::uint16_t port = address->endpoint.port;
    const std::string where = host + ":" + std::to_string(port);

    auto until = b.read_until();
    // With 4 s left for the call the connect gets 4 s; with a minute left it gets the 15 s limit.
    auto fd = ssh_exec::connect_tcp(host, port, std::min<std::chrono::milliseconds>(kConnectLimit, left(until)));
    if (!fd) {
        // Asked first, so that when the call's own time ran out the error names that bound and not
        // the failed connect.
        if (int rc = b.check_time(); rc < 0) return rc;
        return fail(fd.error());
    }
    const int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto created = ssh_exec::Session::create(*fd);
    if (!created) return fail(created.error());
    auto stream = std::make_unique<SshStream>();
    stream->session = std::move(*created);
    ssh_exec::Session& s = *stream->session;
    libssh2_session_set_blocking(s.raw(), 1);
    until = b.read_until();
    if (auto shaken = s.handshake(std::min<std::chrono::milliseconds>(kHandshakeLimit, left(until))); !shaken) {
        if (int rc = b.check_time(); rc < 0) return rc;
        return fail("ssh handshake with " + where + " failed: " + shaken.error());
    }
    // Must stay ahead of authenticate: no credential goes to a server whose key was not accepted.
    if (int rc = check_host_key(t, s, host); rc < 0) return rc;
    if (int rc = authenticate(t, s, address->user); rc < 0) return rc;

    until = b.read_until();
    s.set_timeout_ms(left(until).count());
    stream->channel = libssh2_channel_open_session(s.raw());
    if (!stream->channel) return session_failed(b, s, until, "ssh channel");
    // Drops what the remote command writes to stderr. stream_read takes only the main stream, and
    // unread stderr data would use up the channel's receive window.
    libssh2_channel_handle_extended_data2(stream->channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    // "ssh://host/~user/repo" names a path in that user's home, as git reads it.
    std::string path = address->path;
    if (path.starts_with("/~")) path.erase(0, 1);
    // Only the two listing actions get here, as sub_action answers the others from the open
    // stream, so anything but the upload-pack listing is a push. "/~user/repo" is sent as
    // git-upload-pack '~user/repo'; the quotes keep the shell from expanding the tilde, which git
    // does itself.
    const std::string command =
        std::string(action == GIT_SERVICE_UPLOADPACK_LS ? "git-upload-pack " : "git-receive-pack ") + shell_quoted(path);
    until = b.read_until();
    s.set_timeout_ms(left(until).count());
    if (libssh2_channel_exec(stream->channel, command.c_str()) != 0) return session_failed(b, s, until, "ssh exec");

    stream->parent.read = stream_read;
    stream->parent.write = stream_write;
    stream->parent.free = stream_free;
    stream->parent.subtransport = &t.parent;
    stream->sub = &t;
    *out = stream.release();
    return 0;
}

// A listing action opens a connection, and the matching request action continues on that same
// stream, because one SSH command serves both. A request without a listing before it therefore
// fails.
int sub_action(git_smart_subtransport_stream** out, git_smart_subtransport* sub, const char* url,
               git_smart_service_t action) {
    auto* t = reinterpret_cast<SshSubtransport*>(sub);
    NetBounds& b = *t->bounds;
    if (int rc = b.check_time(); rc < 0) return rc;
    b.on_action(action);
    if (action == GIT_SERVICE_UPLOADPACK || action == GIT_SERVICE_RECEIVEPACK) {
        if (!t->current) return fail("the SSH stream was not opened");
        *out = &t->current->parent;
        return 0;
    }
    // A new listing replaces a stream still open. stream_free also clears current, so if opening
    // the next one fails, no stale pointer remains.
    if (t->current) stream_free(&t->current->parent);
    SshStream* stream = nullptr;
    if (int rc = open_stream(*t, url, action, &stream); rc < 0) return rc;
    t->current = stream;
    *out = &stream->parent;
    return 0;
}

// Can be called repeatedly, since stream_free sets current to null and later calls find nothing to
// do.
int sub_close(git_smart_subtransport* sub) {
    auto* t = reinterpret_cast<SshSubtransport*>(sub);
    if (t->current) stream_free(&t->current->parent);
    return 0;
}

void sub_free(git_smart_subtransport* sub) {
    // The stream goes first because stream_free still reads the subtransport.
    sub_close(sub);
    delete reinterpret_cast<SshSubtransport*>(sub);
}

}  // namespace

// The payload must be a NetBounds pointer, as it is cast back without a check. The braces zero the
// fields not set here, so current starts as null and the first request action needs a listing
// before it. The caller owns the result and releases it through its free callback.
int ssh_subtransport(git_smart_subtransport** out, git_transport* owner, void* bounds) {
    auto* t = new SshSubtransport{};
    t->parent.action = sub_action;
    t->parent.close = sub_close;
    t->parent.free = sub_free;
    t->owner = owner;
    t->bounds = static_cast<NetBounds*>(bounds);
    *out = &t->parent;
    return 0;
}

}  // namespace quorvy::git_sync
