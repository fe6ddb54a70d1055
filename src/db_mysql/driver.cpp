#include <errmsg.h>
#include <mysql.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "common/secret.hpp"
#include "db_common/collect.hpp"
#include "db_common/db_common.hpp"
#include "db_common/imports.hpp"
#include "db_common/lookup.hpp"
#include "db_mysql/db_mysql.hpp"

namespace quorvy::db_mysql {
namespace {

unsigned seconds_until(db_common::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - db_common::Clock::now()).count();
    return static_cast<unsigned>(std::max<long long>(left, 1));
}

std::string error_of(MYSQL* conn) {
    return "error returned from database: " + std::to_string(mysql_errno(conn)) + " (" + mysql_sqlstate(conn) +
           "): " + mysql_error(conn);
}

thread_local HandOutWatch* current_watch = nullptr;

// The plug-ins that send the password itself, which no plain session may run.
constexpr const char* kHashedLogins =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519,mysql_old_password";

constexpr std::string_view kNoTlsOffered =
    "TLS was required but the server does not offer it; nothing was sent to it";

constexpr std::string_view kClearTextRefused =
    "the server asked for the password itself over a session without TLS; it was not sent";

// The greeting, still unread in the socket, peeked at without taking its
// bytes, so that the connector reads it after.
Greeting peek_greeting(int fd) {
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Greeting::refusal;  // closed: the connector reports it
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Greeting::incomplete : Greeting::refusal;
    const Greeting read = read_greeting(std::string_view(buf, static_cast<std::size_t>(n)));
    // A greeting longer than any server's is read no further.
    return read == Greeting::incomplete && static_cast<std::size_t>(n) == sizeof buf ? Greeting::no_tls : read;
}

bool lookups_bounded() {
    static const bool taken = db_common::redirect_imports(
        "libmariadb.so.3", {{"getaddrinfo", reinterpret_cast<void*>(&db_common::bounded_getaddrinfo)}});
    return taken;
}

}  // namespace

Greeting read_greeting(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t got = bytes.size();
    if (got < 5) return Greeting::incomplete;
    const std::size_t length = p[0] | p[1] << 8 | p[2] << 16;
    if (p[4] == 0xff) return Greeting::refusal;  // it asks for no answer
    if (p[4] != 10) return Greeting::no_tls;
    // The version text, then the connection id, 8 bytes of scramble, a filler, the low flags.
    const std::size_t end = std::min(got, 4 + length);
    std::size_t at = 5;
    while (at < end && p[at] != 0) ++at;
    if (at >= end) return got < 4 + length ? Greeting::incomplete : Greeting::no_tls;
    const std::size_t flags = at + 1 + 4 + 8 + 1;
    if (flags + 2 > 4 + length) return Greeting::no_tls;
    if (flags + 2 > got) return Greeting::incomplete;
    return (p[flags] | p[flags + 1] << 8) & CLIENT_SSL ? Greeting::tls : Greeting::no_tls;
}

std::expected<MysqlDriver, std::string> MysqlDriver::from_config(MysqlConfig config) {
    std::optional<SslMode> mode;
    if (config.ssl_mode) {
        auto parsed = parse_ssl_mode(*config.ssl_mode);
        if (!parsed) return std::unexpected(parsed.error());
        mode = *parsed;
    }
    return MysqlDriver(std::move(config), mode);
}

std::expected<MysqlDriver::Conn, std::string> MysqlDriver::open(db_common::Clock::time_point deadline) const {
    return open_with(deadline, false);
}

std::expected<MysqlDriver::Conn, std::string> MysqlDriver::open_bounded(db_common::Clock::time_point deadline) const {
    return open_with(deadline, true);
}

std::expected<MysqlDriver::Conn, std::string> MysqlDriver::open_with(db_common::Clock::time_point deadline,
                                                                    bool bounded) const {
    db_common::TlsCopies copies(config_.tls_files);
    const std::atomic<bool>* give_up = current_watch ? current_watch->abandoned_ : nullptr;
    // The connector looks the host up inside the start, before its own time-out.
    if (!lookups_bounded()) return std::unexpected(std::string("the connector's host lookups could not be bounded"));
    // After its first address, the connector tries each further one of a name
    // with a blocking connect that no time-out ends; so the name is looked up
    // here and the connector handed one address at a time, each try with the
    // time left. A name without an address goes to the connector as it is,
    // for its own error.
    std::vector<std::string> addresses;
    {
        db_common::LookupScope lookups(deadline, give_up);
        if (auto found = db_common::host_addresses(config_.host)) addresses = std::move(*found);
        if (lookups.ended()) return std::unexpected(*lookups.ended());
    }
    if (addresses.empty()) {
        auto conn = open_once(deadline, bounded, copies);
        if (!conn) return std::unexpected(std::move(conn.error().text));
        return *conn;
    }
    std::string last;
    for (const auto& address : addresses) {
        if (db_common::Clock::now() >= deadline) return std::unexpected(std::string(db_common::kPoolTimedOut));
        db_common::PinnedLookup pin(config_.host, address);
        auto conn = open_once(deadline, bounded, copies);
        if (conn) return *conn;
        if (!conn.error().unreachable) return std::unexpected(std::move(conn.error().text));
        // The time ran out on this address: told as any connect's time-out.
        if (db_common::Clock::now() >= deadline) return std::unexpected(std::string(db_common::kPoolTimedOut));
        last = std::move(conn.error().text);
    }
    return std::unexpected(std::move(last));
}

std::expected<MysqlDriver::Conn, MysqlDriver::OpenFailure> MysqlDriver::open_once(db_common::Clock::time_point deadline,
                                                                                 bool bounded,
                                                                                 db_common::TlsCopies& copies) const {
    MYSQL* conn = mysql_init(nullptr);
    if (!conn) return std::unexpected(OpenFailure{std::string("out of memory")});
    auto failed = [&](std::string text, bool unreachable = false) -> std::expected<Conn, OpenFailure> {
        mysql_close(conn);
        return std::unexpected(OpenFailure{std::move(text), unreachable});
    };
    LocalFiles::take_requests(conn);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    unsigned timeout = seconds_until(deadline);
    mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // The connector holds a whole packet before it hands out a row: a row
    // larger than a result may hold is refused there, not gathered.
    unsigned long largest_packet = db_common::kMaxMessageBytes;
    mysql_optionsv(conn, MYSQL_OPT_MAX_ALLOWED_PACKET, &largest_packet);
    if (bounded) {
        mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &timeout);
        mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    }
    const SslMode mode = mode_.value_or(SslMode::preferred);
    const bool tls_required = mode != SslMode::disabled && mode != SslMode::preferred;
    if (mode == SslMode::disabled) mysql_optionsv(conn, MARIADB_OPT_RESTRICTED_AUTH, kHashedLogins);
    if (mode != SslMode::disabled) {
        // The connector's "enforce" uses TLS whenever the server offers it but
        // still accepts a plain session, which is the preferred mode; the
        // stricter modes check the session after connecting. A CA file makes
        // the connector verify the chain, the identity check adds the host name.
        my_bool enforce = 1;
        my_bool verify_host = mode == SslMode::verify_identity;
        mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &enforce);
        mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_host);
        // The connector opens its TLS files by name without a bound: it gets
        // private copies, removed when this open returns.
        for (auto [given, option, kind] :
             {std::tuple{&config_.ssl_root_cert, MYSQL_OPT_SSL_CA, "CA certificate"},
              std::tuple{&config_.ssl_client_cert, MYSQL_OPT_SSL_CERT, "certificate"},
              std::tuple{&config_.ssl_client_key, MYSQL_OPT_SSL_KEY, "private key"}}) {
            if (!*given) continue;
            auto made = copies.copy(**given);
            if (!made) return failed("could not read " + std::string(kind) + " file \"" + std::string(**given) + "\": " + made.error());
            mysql_optionsv(conn, option, made->c_str());
        }
        if (!config_.ssl_root_cert && (mode == SslMode::verify_ca || mode == SslMode::verify_identity))
            mysql_optionsv(conn, MYSQL_OPT_SSL_CAPATH, X509_get_default_cert_dir());  // the system's CAs
    }
    std::string password(config_.password.view());
    const char* db = config_.database ? config_.database->c_str() : nullptr;
    // The connector's non-blocking connect, so that the hand-out watch's flag
    // ends an open the server never answers rather than its time-out.
    if (mysql_options(conn, MYSQL_OPT_NONBLOCK, nullptr) != 0) return failed(std::string("out of memory"));
    const std::atomic<bool>* give_up = current_watch ? current_watch->abandoned_ : nullptr;
    db_common::LookupScope lookups(deadline, give_up);
    MYSQL* ok = nullptr;
    int wait = mysql_real_connect_start(&ok, conn, config_.host.c_str(), config_.user.c_str(),
                                        password.empty() ? nullptr : password.c_str(), db, config_.port, nullptr,
                                        CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS);
    std::optional<db_common::Clock::time_point> own_timeout;
    // Until the greeting has been read here, the connector is not let on:
    // it answers the greeting at once, with the login.
    bool greeted = mode == SslMode::disabled;
    while (wait != 0) {
        if (wait & MYSQL_WAIT_TIMEOUT)
            own_timeout = db_common::Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(conn));
        pollfd p{mysql_get_socket(conn), 0, 0};
        if (wait & MYSQL_WAIT_READ) p.events |= POLLIN;
        if (wait & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
        if (wait & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
        if (!greeted) p.events = POLLIN;  // bytes in the socket: connected, and greeted
        int ready = 0;
        while (ready == 0) {
            const auto now = db_common::Clock::now();
            // The connector's own time-out, a whole second, comes first.
            const auto last = deadline + std::chrono::seconds(1);
            if ((give_up && give_up->load()) || now >= last) {
                common::wipe(password.data(), password.size());
                return failed(std::string(now >= last ? db_common::kPoolTimedOut : db_common::kAcquireAbandoned));
            }
            if (own_timeout && now >= *own_timeout) {
                ready = MYSQL_WAIT_TIMEOUT;
                break;
            }
            auto until = last;
            if (own_timeout) until = std::min(until, *own_timeout);
            auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            slice = std::clamp<long long>(slice, 1, give_up ? 50 : 1000);
            const int r = ::poll(&p, 1, static_cast<int>(slice));
            if (r < 0 && errno != EINTR) {
                ready = MYSQL_WAIT_EXCEPT;
            } else if (r > 0 && !greeted && !(p.revents & (POLLHUP | POLLERR))) {
                if (!(p.revents & POLLIN)) continue;
                const Greeting greeting = peek_greeting(p.fd);
                if (greeting == Greeting::incomplete) {
                    ::poll(nullptr, 0, 10);  // the rest of a greeting sent in pieces
                    continue;
                }
                greeted = true;
                if (greeting == Greeting::no_tls) {
                    if (tls_required) {
                        common::wipe(password.data(), password.size());
                        return failed(std::string(kNoTlsOffered));
                    }
                    // A plain session: no plug-in may ask for the password itself.
                    mysql_optionsv(conn, MARIADB_OPT_RESTRICTED_AUTH, kHashedLogins);
                }
                ready = wait & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
            } else if (r > 0) {
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
                if (p.revents & (POLLOUT | POLLERR)) ready |= MYSQL_WAIT_WRITE;
                if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
                if (ready == 0) ready = wait & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
            }
        }
        own_timeout.reset();
        wait = mysql_real_connect_cont(&ok, conn, ready);
    }
    common::wipe(password.data(), password.size());
    if (!ok && lookups.ended()) return failed(*lookups.ended());
    // The connector's own text names the plug-in from bytes it misreads.
    if (!ok && mysql_errno(conn) == CR_PLUGIN_NOT_ALLOWED) return failed(std::string(kClearTextRefused));
    // No connection to this address: the next one may answer.
    if (!ok) return failed(error_of(conn), mysql_errno(conn) == CR_CONN_HOST_ERROR || mysql_errno(conn) == CR_CONNECTION_ERROR);
    if (mode != SslMode::disabled && mode != SslMode::preferred && !mysql_get_ssl_cipher(conn))
        return failed("TLS was required but the session with the server is not encrypted");
    db_common::keep_alive(static_cast<int>(mysql_get_socket(conn)));
    return conn;
}

HandOutWatch::HandOutWatch(const std::atomic<bool>* abandoned) : abandoned_(abandoned), outer_(current_watch) {
    current_watch = this;
}

HandOutWatch::~HandOutWatch() { current_watch = outer_; }

void HandOutWatch::cancel() {
    std::lock_guard lock(mutex_);
    if (checking_) mariadb_cancel(checking_);
}

bool MysqlDriver::alive(Conn conn) const {
    HandOutWatch* watch = current_watch;
    if (!watch) return mysql_ping(conn) == 0;
    {
        std::lock_guard lock(watch->mutex_);
        if (watch->abandoned_->load()) return false;  // the cancel came before the check
        watch->checking_ = conn;
    }
    const bool answered = mysql_ping(conn) == 0;
    std::lock_guard lock(watch->mutex_);
    watch->checking_ = nullptr;
    return answered;
}

void MysqlDriver::close(Conn conn) const { mysql_close(conn); }

}  // namespace quorvy::db_mysql
