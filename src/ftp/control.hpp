#pragma once
// One FTP control connection over a socket, upgraded to explicit TLS for
// FTPS, with passive data connections to the control connection's own peer.
// OpenSSL stays in control.cpp; this header only names its types.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/ftp.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace quorvy::ftp {

using FtpResult = std::expected<Reply, std::string>;
using ReplyClock = std::chrono::steady_clock;

// The deadline of a reply on a socket without a read time-out.
inline constexpr std::chrono::seconds kDefaultReplyWait{30};

// A failed read or write, by what the copy engines do next: retry at once,
// retry until the stall limit, or give up.
struct IoError {
    enum class Kind { Interrupted, WouldBlock, Other } kind = Kind::Other;
    std::string text;
};
using IoStep = std::expected<std::size_t, IoError>;

// A data connection opened for one LIST, RETR or STOR.
class DataConn {
public:
    DataConn(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
    ~DataConn();
    DataConn(const DataConn&) = delete;
    DataConn& operator=(const DataConn&) = delete;

    // Bytes read (0 at the end), or the error text.
    std::expected<std::size_t, std::string> read(char* into, std::size_t size);
    std::expected<void, std::string> write_all(std::string_view bytes);
    // One read or write call; a socket time-out counts as would-block.
    IoStep read_some(char* into, std::size_t size);
    IoStep write_some(const char* from, std::size_t size);
    void set_read_timeout(std::chrono::seconds limit);
    // The bytes of this stream the server's side has acknowledged (TLS
    // records included); nothing when the socket does not say. Unlike what a
    // write returns, it does not grow while the server reads nothing.
    std::optional<std::uint64_t> taken_by_peer() const;
    // Waits until a write can go out at once, at most `within`; false when it cannot yet.
    bool wait_writable(std::chrono::milliseconds within) const;
    // From now on the stream runs over this TLS connection, which it frees.
    void adopt_tls(ssl_st* ssl) { ssl_ = ssl; }
    // Ends the stream (politely: TLS close, then the server's end) and closes the socket.
    void close(bool graceful = true);

private:
    int fd_;
    ssl_st* ssl_;
    std::uint64_t written_ = 0;  // bytes sent on the socket without TLS
};

class FtpControl {
public:
    ~FtpControl();
    FtpControl(const FtpControl&) = delete;
    FtpControl& operator=(const FtpControl&) = delete;

    // Takes a connected socket and reads the greeting (220).
    static std::expected<std::unique_ptr<FtpControl>, std::string> open(int fd);

    // The TLS client context with the system's roots; failures read "Secure error: ...".
    std::expected<void, std::string> init_tls();
    // AUTH TLS, the handshake checked against the system's roots and host,
    // then PBSZ 0 and PROT P (after init_tls, which it runs when not yet run).
    // Failures read "Secure error: ..." or the FTP error.
    std::expected<void, std::string> upgrade_tls(const std::string& host);

    // Sends one command line and reads its reply. Lines holding CR, LF or NUL
    // are refused before anything is sent.
    FtpResult command(std::string_view line);
    // The same, failing with "Invalid response: [<code>] <text>" for other codes.
    FtpResult expect(std::string_view line, std::initializer_list<int> codes);
    // One whole reply within the read time-out (kDefaultReplyWait without
    // one), or by `until` when that comes first; past it the reply fails with
    // the time-out's "Connection error: ...", however the server drips it.
    FtpResult read_reply(std::optional<ReplyClock::time_point> until = std::nullopt);

    // Opens a passive data connection, sends the command and reads its 1xx.
    std::expected<std::unique_ptr<DataConn>, std::string> start_transfer(std::string_view line);
    // Reads the final reply of a transfer (226 or 250).
    FtpResult finish_transfer();
    // ABOR and its replies, all within one read time-out; false when the
    // control connection is out of step.
    bool abort_transfer(std::unique_ptr<DataConn> data);

    std::optional<std::chrono::milliseconds> read_timeout() const;
    void set_read_timeout(std::optional<std::chrono::milliseconds> limit);

    const std::string& greeting() const { return greeting_; }
    bool secure() const { return ssl_ != nullptr; }

private:
    explicit FtpControl(int fd) : fd_(fd) {}
    std::expected<std::string, std::string> read_line(ReplyClock::time_point deadline);
    std::expected<void, std::string> send_line(std::string_view line);
    std::expected<int, std::string> open_data_socket();

    int fd_;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string host_;
    std::string buffer_;
    std::string greeting_;
    bool epsv_refused_ = false;
};

// How long a data connection may stay silent, its TLS handshake included.
std::chrono::seconds data_timeout();
namespace test_hooks {
void set_data_timeout(std::chrono::seconds limit);
}

// "Invalid response: [<code>] <text>".
std::string invalid_response(const Reply& reply);

// "<verb> <path>", or the verb alone for an empty path.
std::string with_arg(std::string_view verb, const std::string& path);
// MDTM and SIZE answers; nothing when the server refuses or answers oddly.
std::optional<std::uint64_t> ftp_mdtm(FtpControl& c, const std::string& path);
// The permission bits of a file as its LIST line shows them; none for a
// missing file, a folder or a listing without them.
std::optional<std::uint32_t> ftp_file_mode(FtpControl& c, const std::string& path);
std::optional<std::uint64_t> ftp_size(FtpControl& c, const std::string& path);

}  // namespace quorvy::ftp
