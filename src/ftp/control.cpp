// The FTP control connection: replies, commands, explicit TLS and passive
// data connections.
#include "ftp/control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorvy::ftp {
namespace {

// Carries the FTP dialogue over a connected socket and opens a data connection for each transfer.
// FtpControl sends a command line, then read_reply feeds the received lines to ReplyReader until
// one reply is complete; a reply left unread would be taken for the answer to the next command.
// start_transfer returns a DataConn, under TLS if the control connection is, and the caller moves
// the bytes, closes it and calls finish_transfer, or gives up through abort_transfer. Replies are
// read against one deadline, while data sockets rely on the kernel's receive and send time-outs.
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxLine = 65536;
constexpr std::size_t kMaxReply = 1 << 20;
constexpr int kDataConnectMs = 15000;

std::string system_error(int code) {
    // A receive time-out shows as "would block"; say what it means.
    if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
    return std::string("Connection error: ") + std::strerror(code);
}

std::string tls_error(ssl_st* ssl) {
    std::string detail;
    // Only the oldest queued error is reported; the rest are cleared, because SSL_get_error looks
    // at the same per-thread queue and a leftover would distort the next call's result.
    if (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        detail = text;
    }
    ERR_clear_error();
    if (ssl) {
        // The verify result says why a certificate was refused, which the queued error alone puts
        // only in general terms.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            if (!detail.empty()) detail += ": ";
            detail += X509_verify_cert_error_string(verify);
        }
    }
    if (detail.empty()) detail = "the TLS connection failed";
    return "Secure error: " + detail;
}

// The text of a failed SSL call: a closed or broken socket is a connection error.
std::string ssl_io_error(ssl_st* ssl, int rc) {
    const int kind = SSL_get_error(ssl, rc);
    if (kind == SSL_ERROR_ZERO_RETURN) return "Connection error: connection closed by the server";
    // The sockets block, so wanting more means a receive or send time-out passed.
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return system_error(ETIMEDOUT);
    }
    // An empty error queue means that the socket failed and not the TLS protocol; errno then holds
    // the cause, and zero stands for a plain end of the connection.
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        ERR_clear_error();
        return errno ? system_error(errno) : "Connection error: connection closed by the server";
    }
    return tls_error(ssl);
}

// No limit leaves tv at zero, which the kernel reads as waiting for ever. A limit of 1500 ms
// becomes 1 s and 500000 µs.
void set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> limit) {
    timeval tv{};
    if (limit) {
        tv.tv_sec = static_cast<time_t>(limit->count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((limit->count() % 1000) * 1000);
    }
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Checks the peer's certificate chain against the system's roots and its name
// against host (an IP literal against the certificate's addresses).
bool expect_host(ssl_st* ssl, const std::string& host) {
    std::string name = host;
    // An IPv6 literal may come in brackets, which inet_pton and the certificate check do not
    // accept.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    in6_addr v6{};
    in_addr v4{};
    // An address is compared with the certificate's IP entries and sent without SNI, which is
    // defined for host names only; a name gets both the name check and SNI.
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

// The connect runs in non-blocking mode so that poll can bound it by kDataConnectMs, and the old
// flags are put back before the socket is returned. On failure the socket is closed, error is
// filled and the result is -1.
int connect_with_limit(const sockaddr_storage& addr, socklen_t len, std::string& error) {
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error(errno);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, kDataConnectMs);
        int so = 0;
        socklen_t so_len = sizeof so;
        // A socket also turns writable when the connect has failed, so SO_ERROR must be asked
        // before it counts as connected.
        if (rc > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &so_len);
        if (rc <= 0 || so != 0) {
            error = system_error(rc == 0 ? ETIMEDOUT : rc < 0 ? errno : so);
            ::close(fd);
            return -1;
        }
    } else if (rc != 0) {
        error = system_error(errno);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

}  // namespace

namespace {
// Shared by the whole process and read in start_transfer, so a change applies to data connections
// opened later and not to those already open.
std::atomic<std::int64_t>& data_timeout_seconds() {
    static std::atomic<std::int64_t> seconds{30};
    return seconds;
}
}  // namespace

std::chrono::seconds data_timeout() { return std::chrono::seconds(data_timeout_seconds().load()); }

void test_hooks::set_data_timeout(std::chrono::seconds limit) { data_timeout_seconds() = limit.count(); }

std::string invalid_response(const Reply& reply) {
    return "Invalid response: [" + std::to_string(reply.code) + "] " + reply.text;
}

// ---- replies ---------------------------------------------------------------

void ReplyReader::reset() {
    code_ = 0;
    text_.clear();
    open_ = false;
}

// Takes one line without its line end. The result is nullopt while a multi-line reply is still
// open, the reply once it is complete, or an error. The lines "220-Hello", "more" and "220 Ready"
// give code 220 with the text "Hello", "more" and "Ready" on three lines.
std::expected<std::optional<Reply>, std::string> ReplyReader::feed(std::string_view line) {
    auto code_of = [](std::string_view l) -> int {
        if (l.size() < 3) return -1;
        for (int i = 0; i < 3; ++i)
            if (l[i] < '0' || l[i] > '9') return -1;
        // A code may stand alone or be followed by a space or a hyphen, so "2200" is no reply
        // line; in an open reply such a line is plain text.
        if (l.size() > 3 && l[3] != ' ' && l[3] != '-') return -1;
        if (l[0] < '1' || l[0] > '5') return -1;
        return (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
    };
    const int code = code_of(line);
    if (!open_) {
        if (code < 0) return std::unexpected(std::string(kInvalidSyntax));
        std::string_view rest = line.size() > 4 ? line.substr(4) : std::string_view{};
        if (line.size() > 3 && line[3] == '-') {
            open_ = true;
            code_ = code;
            text_ = std::string(rest);
            return std::nullopt;
        }
        return Reply{code, std::string(rest)};
    }
    // The length of each line is bounded by read_line, but their number is not, so the collected
    // text needs a limit of its own.
    if (text_.size() + line.size() > kMaxReply) {
        reset();
        return std::unexpected(std::string(kInvalidSyntax));
    }
    // Only the opening code with a space or nothing after it ends the reply; "220-more" or "226
    // done" inside an open 220 reply is kept as text.
    if (code == code_ && (line.size() == 3 || line[3] == ' ')) {
        Reply done{code_, std::move(text_)};
        done.text += "\n";
        if (line.size() > 4) done.text += line.substr(4);
        reset();
        return done;
    }
    text_ += "\n";
    text_ += line;
    return std::nullopt;
}

// Reads the port between the delimiters of an EPSV reply: "(|||6446|)" gives 6446. The delimiter
// may be another printable character that is not a digit, but the same one must stand in all four
// places.
std::optional<std::uint16_t> epsv_port(std::string_view text) {
    const auto open = text.find('(');
    if (open == std::string_view::npos || open + 4 > text.size()) return std::nullopt;
    const char d = text[open + 1];
    if (d < 33 || d > 126 || (d >= '0' && d <= '9')) return std::nullopt;
    if (text[open + 2] != d || text[open + 3] != d) return std::nullopt;
    std::size_t i = open + 4;
    std::uint32_t port = 0;
    std::size_t digits = 0;
    // Six digits are enough to see that a number is above 65535 and too few to overflow port; with
    // a seventh digit the closing delimiter does not match and the reply is refused.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6) {
        port = port * 10 + static_cast<std::uint32_t>(text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= text.size() || text[i] != d || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// Tries each run of digits as the start of six comma-separated numbers, so other numbers earlier
// in the text do no harm. If the last two are 19 and 137, the port is 19 * 256 + 137 = 5001.
std::optional<std::uint16_t> pasv_port(std::string_view text) {
    // The six numbers may stand with or without brackets; only the port is used.
    for (std::size_t start = 0; start < text.size(); ++start) {
        // A start inside a run of digits is skipped; otherwise 1192, refused as too large, would
        // be tried again as 192.
        if (text[start] < '0' || text[start] > '9' || (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9'))
            continue;
        unsigned values[6];
        std::size_t i = start;
        int n = 0;
        for (; n < 6; ++n) {
            unsigned v = 0;
            std::size_t digits = 0;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
                v = v * 10 + static_cast<unsigned>(text[i] - '0');
                ++i;
                ++digits;
            }
            if (digits == 0 || v > 255) break;
            values[n] = v;
            if (n < 5) {
                if (i >= text.size() || text[i] != ',') break;
                ++i;
            }
        }
        if (n == 6) {
            const unsigned port = values[4] * 256 + values[5];
            if (port == 0) return std::nullopt;
            return static_cast<std::uint16_t>(port);
        }
    }
    return std::nullopt;
}

// ---- data connections ------------------------------------------------------

DataConn::~DataConn() { close(); }

// Blocks until some bytes have come and returns their number, with 0 for the end of the data.
// Under TLS a connection cut without a TLS close may also read as the end, so only finish_transfer
// tells whether the file is complete.
std::expected<std::size_t, std::string> DataConn::read(char* into, std::size_t size) {
    for (;;) {
        if (ssl_) {
            const int rc = SSL_read(ssl_, into, static_cast<int>(size));
            if (rc > 0) return static_cast<std::size_t>(rc);
            const int kind = SSL_get_error(ssl_, rc);
            if (kind == SSL_ERROR_ZERO_RETURN) return 0;
            if (kind == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            return std::unexpected(ssl_io_error(ssl_, rc));
        }
        const ssize_t n = ::recv(fd_, into, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(system_error(errno));
    }
}

std::expected<void, std::string> DataConn::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        if (ssl_) {
            // SSL_write takes its length as an int, so a large buffer goes out in pieces of at
            // most 1 MiB.
            const int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (rc <= 0) return std::unexpected(ssl_io_error(ssl_, rc));
            bytes.remove_prefix(static_cast<std::size_t>(rc));
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(system_error(errno));
            }
            written_ += static_cast<std::uint64_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return {};
}

namespace {
// Sorts a failure for read_some and write_some, which do not retry by themselves: the kind lets
// their caller tell an interruption or a passed time-out from a broken connection.
IoError errno_error(int code) {
    if (code == EINTR) return {IoError::Kind::Interrupted, system_error(code)};
    if (code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT) return {IoError::Kind::WouldBlock, system_error(code)};
    return {IoError::Kind::Other, system_error(code)};
}

IoError ssl_step_error(ssl_st* ssl, int rc) {
    const int kind = SSL_get_error(ssl, rc);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return {IoError::Kind::WouldBlock, system_error(ETIMEDOUT)};
    }
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno != 0) return errno_error(errno);
    return {IoError::Kind::Other, ssl_io_error(ssl, rc)};
}
}  // namespace

IoStep DataConn::read_some(char* into, std::size_t size) {
    if (ssl_) {
        // errno is cleared first because OpenSSL may fail without setting it, and ssl_step_error
        // would otherwise report an old value.
        errno = 0;
        const int rc = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (rc > 0) return static_cast<std::size_t>(rc);
        if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return 0;
        return std::unexpected(ssl_step_error(ssl_, rc));
    }
    const ssize_t n = ::recv(fd_, into, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    return std::unexpected(errno_error(errno));
}

// Makes one attempt and may take fewer bytes than offered. By default OpenSSL wants a write that
// would block repeated with the same bytes, so the caller should offer the same buffer again after
// WouldBlock.
IoStep DataConn::write_some(const char* from, std::size_t size) {
    if (ssl_) {
        errno = 0;
        const int rc = SSL_write(ssl_, from, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (rc > 0) return static_cast<std::size_t>(rc);
        return std::unexpected(ssl_step_error(ssl_, rc));
    }
    const ssize_t n = ::send(fd_, from, size, MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(errno_error(errno));
    written_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

bool DataConn::wait_writable(std::chrono::milliseconds within) const {
    pollfd p{fd_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(within.count()));
    // An error or a hang-up is for the write that follows to report.
    return rc != 0;
}

// Estimates what the peer has acknowledged: with 100000 bytes written and 30000 still in the
// kernel's send queue, the answer is 70000. Under TLS the count is of encrypted bytes, handshake
// included, so it runs ahead of the file's own bytes.
std::optional<std::uint64_t> DataConn::taken_by_peer() const {
    int queued = 0;  // sent and not yet acknowledged, or not sent yet
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    // written_ grows only on the plain path, so for TLS the count comes from OpenSSL's own write
    // BIO.
    const std::uint64_t written = ssl_ ? BIO_number_written(SSL_get_wbio(ssl_)) : written_;
    return written - std::min<std::uint64_t>(written, static_cast<std::uint64_t>(queued));
}

void DataConn::set_read_timeout(std::chrono::seconds limit) {
    set_timeout(fd_, SO_RCVTIMEO, limit);
    set_timeout(fd_, SO_SNDTIMEO, limit);
}

// May be called again, as the pointer and the descriptor are reset. The graceful form ends the
// stream properly and is meant for finished transfers; the other drops the connection at once, as
// refused and aborted ones need.
void DataConn::close(bool graceful) {
    if (ssl_) {
        if (graceful) SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ERR_clear_error();
        ssl_ = nullptr;
    }
    if (fd_ < 0) return;
    if (graceful) {
        // Closing with unread bytes (a TLS ticket, the server's close) would
        // reset the connection, and the server would fail an upload it had
        // received in full; so the close waits, briefly, for the server's end.
        ::shutdown(fd_, SHUT_WR);
        // The time-out applies to each receive, and the 1 MiB limit keeps a server that goes on
        // sending from holding the close open.
        set_timeout(fd_, SO_RCVTIMEO, std::chrono::seconds(5));
        char sink[4096];
        std::size_t drained = 0;
        while (drained < (1u << 20)) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }
    ::close(fd_);
    fd_ = -1;
}

// ---- control connection ----------------------------------------------------

FtpControl::~FtpControl() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    // SSL_set_fd leaves the descriptor with its owner, so freeing the TLS object does not close it
    // and it is closed here.
    if (fd_ >= 0) ::close(fd_);
}

// From here on the object owns fd, so a failed greeting closes the socket too. Any code but 220 is
// refused, including a 421 from a server that is too busy.
std::expected<std::unique_ptr<FtpControl>, std::string> FtpControl::open(int fd) {
    std::unique_ptr<FtpControl> control(new FtpControl(fd));
    auto greeting = control->read_reply();
    if (!greeting) return std::unexpected(greeting.error());
    if (greeting->code != 220) return std::unexpected(invalid_response(*greeting));
    control->greeting_ = greeting->text;
    return control;
}

namespace {

// The socket in non-blocking mode while a reply is read, so that every wait
// is a poll bounded by the reply's deadline, also inside a TLS record.
class NonBlocking {
public:
    // If the flags cannot be read, neither the constructor nor the destructor touches the socket.
    explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking() {
        if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int fd_;
    int flags_;
};

// Waits until fd is ready for events; false once the deadline has passed.
bool wait_until(int fd, short events, ReplyClock::time_point deadline) {
    for (;;) {
        // Rounding up keeps a remainder of 0.4 ms as a wait of 1 ms; rounding down would give 0
        // and report the deadline as passed too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ReplyClock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        // Each poll lasts a minute at most, which keeps the value within an int; the loop then
        // measures the time left again.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // the read that follows reports the error
    }
}

}  // namespace

// Returns one line without its line end. Bytes after it stay in buffer_ for the next call, as a
// server may send several lines in one packet. The socket must be non-blocking, as read_reply
// makes it, or the deadline would not hold.
std::expected<std::string, std::string> FtpControl::read_line(ReplyClock::time_point deadline) {
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Checked only while no line end is in the buffer, so a line can run past kMaxLine by at
        // most one chunk.
        if (buffer_.size() > kMaxLine) return std::unexpected(std::string(kInvalidSyntax));
        char chunk[kReadBuffer];
        if (ssl_) {
            ERR_clear_error();
            const int rc = SSL_read(ssl_, chunk, sizeof chunk);
            if (rc > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(rc));
                continue;
            }
            const int kind = SSL_get_error(ssl_, rc);
            if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                // TLS may need to write in order to read, so the wait is for whichever direction
                // OpenSSL asked for.
                if (!wait_until(fd_, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    return std::unexpected(system_error(ETIMEDOUT));
                continue;
            }
            if (kind == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            return std::unexpected(ssl_io_error(ssl_, rc));
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0) return std::unexpected(std::string("Connection error: connection closed by the server"));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error(errno));
            if (!wait_until(fd_, POLLIN, deadline)) return std::unexpected(system_error(ETIMEDOUT));
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

FtpResult FtpControl::read_reply(std::optional<ReplyClock::time_point> until) {
    // The read time-out bounds the whole reply, not each read: a server that
    // drips its lines or its bytes cannot stretch it.
    auto deadline = ReplyClock::now() + read_timeout().value_or(kDefaultReplyWait);
    // until can only shorten the wait; abort_transfer uses it to spread one deadline over several
    // replies.
    if (until && *until < deadline) deadline = *until;
    NonBlocking nonblocking(fd_);
    ReplyReader reader;
    for (;;) {
        auto line = read_line(deadline);
        if (!line) return std::unexpected(line.error());
        auto step = reader.feed(*line);
        if (!step) return std::unexpected(step.error());
        if (*step) return std::move(**step);
    }
}

std::expected<void, std::string> FtpControl::send_line(std::string_view line) {
    // A line break inside a path would end the command early and make the server run the rest as a
    // second one. The length 3 is given because the set itself contains a NUL.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return std::unexpected(std::string("Invalid command: a line break or NUL in a command is refused"));
    std::string out(line);
    out += "\r\n";
    std::string_view rest = out;
    while (!rest.empty()) {
        if (ssl_) {
            const int rc = SSL_write(ssl_, rest.data(), static_cast<int>(rest.size()));
            if (rc <= 0) return std::unexpected(ssl_io_error(ssl_, rc));
            rest.remove_prefix(static_cast<std::size_t>(rc));
        } else {
            const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(system_error(errno));
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return {};
}

FtpResult FtpControl::command(std::string_view line) {
    if (auto sent = send_line(line); !sent) return std::unexpected(sent.error());
    return read_reply();
}

// A reply with another code is read in full before it becomes an error, so the connection stays in
// step and can take the next command.
FtpResult FtpControl::expect(std::string_view line, std::initializer_list<int> codes) {
    auto reply = command(line);
    if (!reply) return reply;
    for (int c : codes)
        if (reply->code == c) return reply;
    return std::unexpected(invalid_response(*reply));
}

std::expected<void, std::string> FtpControl::init_tls() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return std::unexpected(tls_error(nullptr));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx_);
    // Without SSL_VERIFY_PEER a client handshake goes through even when the certificate check
    // fails, and the name set by expect_host would have no effect.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Many servers close data connections without a TLS close; the FTP reply
    // that follows says whether the transfer was complete.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return {};
}

// The order is fixed: the server must accept AUTH before the handshake, and PBSZ has to come
// before PROT. After PROT P data connections are encrypted too, which start_transfer relies on
// when it sees ssl_.
std::expected<void, std::string> FtpControl::upgrade_tls(const std::string& host) {
    if (!ctx_)
        if (auto init = init_tls(); !init) return init;
    if (auto r = expect("AUTH TLS", {234}); !r) return std::unexpected(r.error());
    host_ = host;
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || !expect_host(ssl_, host) || SSL_set_fd(ssl_, fd_) != 1) return std::unexpected(tls_error(ssl_));
    if (SSL_connect(ssl_) != 1) return std::unexpected(tls_error(ssl_));
    // Bytes received before the handshake were not encrypted, so they are dropped and cannot pass
    // for replies to the commands that follow.
    buffer_.clear();
    if (auto r = expect("PBSZ 0", {200}); !r) return std::unexpected(r.error());
    if (auto r = expect("PROT P", {200}); !r) return std::unexpected(r.error());
    return {};
}

// Asks for a port by EPSV, which works over IPv4 and IPv6, and falls back to PASV. The caller owns
// the returned descriptor.
std::expected<int, std::string> FtpControl::open_data_socket() {
    std::optional<std::uint16_t> port;
    if (!epsv_refused_) {
        auto reply = command("EPSV");
        if (!reply) return std::unexpected(reply.error());
        if (reply->code == 229) {
            port = epsv_port(reply->text);
            if (!port) return std::unexpected("Invalid address: no port in the reply " + reply->text);
        } else if (reply->code >= 500) {
            // A 5xx reply is a lasting refusal, so later transfers on this connection go straight
            // to PASV; a 4xx reply fails this transfer only.
            epsv_refused_ = true;
        } else {
            return std::unexpected(invalid_response(*reply));
        }
    }
    if (!port) {
        auto reply = expect("PASV", {227});
        if (!reply) return std::unexpected(reply.error());
        port = pasv_port(reply->text);
        if (!port) return std::unexpected("Invalid address: no port in the reply " + reply->text);
    }
    // Only the port is taken from the server: the data connection goes to the
    // address the control connection already reaches.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return std::unexpected("Invalid address: " + std::string(std::strerror(errno)));
    if (peer.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(*port);
    } else if (peer.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(*port);
    } else {
        return std::unexpected(std::string("Invalid address: the control connection is not over IP"));
    }
    std::string error;
    const int fd = connect_with_limit(peer, len, error);
    if (fd < 0) return std::unexpected(error);
    return fd;
}

// Connects the data socket before sending the command, because in passive mode the server is
// already waiting on its port. The TLS handshake starts only after a 125 or 150 reply.
std::expected<std::unique_ptr<DataConn>, std::string> FtpControl::start_transfer(std::string_view line) {
    auto fd = open_data_socket();
    if (!fd) return std::unexpected(fd.error());
    auto data = std::make_unique<DataConn>(*fd, nullptr);
    // Bounds the TLS handshake too; the caller may set its own limit afterwards.
    data->set_read_timeout(data_timeout());
    auto reply = command(line);
    if (!reply || (reply->code != 125 && reply->code != 150)) {
        // A refused transfer sends nothing more on the data connection.
        data->close(false);
        if (!reply) return std::unexpected(reply.error());
        return std::unexpected(invalid_response(*reply));
    }
    if (ssl_) {
        ssl_st* ssl = SSL_new(ctx_);
        if (!ssl) return std::unexpected(tls_error(nullptr));
        data->adopt_tls(ssl);
        // The data channel resumes the control connection's TLS session, which
        // servers check to know both come from the same client.
        if (SSL_SESSION* session = SSL_get1_session(ssl_)) {
            SSL_set_session(ssl, session);
            // SSL_get1_session hands over a reference and SSL_set_session takes its own, so this
            // one has to be released.
            SSL_SESSION_free(session);
        }
        std::optional<std::string> failed;
        if (!expect_host(ssl, host_) || SSL_set_fd(ssl, *fd) != 1)
            failed = tls_error(ssl);
        else if (const int rc = SSL_connect(ssl); rc != 1)
            failed = ssl_io_error(ssl, rc);  // a silent server reads as a time-out
        if (failed) {
            std::string error = std::move(*failed);
            // The server still answers the command once its data side gives up.
            data->close(false);
            (void)read_reply();
            return std::unexpected(error);
        }
    }
    return data;
}

// Reads the closing reply of a transfer. After an upload the data connection must be closed first,
// since that close is how the server learns that the file has ended.
FtpResult FtpControl::finish_transfer() {
    auto reply = read_reply();
    if (!reply) return reply;
    if (reply->code != 226 && reply->code != 250) return std::unexpected(invalid_response(*reply));
    return reply;
}

// Returns true only if the control connection is in step again and can take another command; after
// false, late replies may still be on their way.
bool FtpControl::abort_transfer(std::unique_ptr<DataConn> data) {
    if (!send_line("ABOR")) return false;
    if (data) data->close(false);
    // One deadline covers all the replies below, so a slow server cannot use up a full time-out
    // for each of them.
    const auto deadline = ReplyClock::now() + read_timeout().value_or(kDefaultReplyWait);
    // Servers answer ABOR with 426 then 226, or with 226 alone, and some drop
    // commands that arrive before the abort is done; so the NOOP that marks
    // the end of the replies goes out only after the first success reply.
    bool settled = false;
    for (int i = 0; i < 3 && !settled; ++i) {
        auto reply = read_reply(deadline);
        if (!reply) return false;
        // A 426 does not settle the abort but the 226 after it does; then NOOP is sent, and
        // replies are read until its 200 shows that none is left over.
        settled = reply->code < 400;
    }
    if (!settled || !send_line("NOOP")) return false;
    for (int i = 0; i < 3; ++i) {
        auto reply = read_reply(deadline);
        if (!reply) return false;
        if (reply->code == 200) return true;
    }
    return false;
}

// The limit is kept in the socket option itself. Zero there means none and comes back as nullopt,
// for which the reply readers use kDefaultReplyWait.
std::optional<std::chrono::milliseconds> FtpControl::read_timeout() const {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return std::nullopt;
    const auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    if (ms.count() == 0) return std::nullopt;
    return ms;
}

void FtpControl::set_read_timeout(std::optional<std::chrono::milliseconds> limit) {
    set_timeout(fd_, SO_RCVTIMEO, limit);
}

}  // namespace quorvy::ftp
