#pragma once
// Open connections by connection id. Each session sits behind its own
// poisonable lock; every operation holds it for its whole run.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <variant>

#include "common/guarded.hpp"
#include "ftp/control.hpp"
#include "ftp/replace_record.hpp"
#include "ssh_exec/ssh_exec.hpp"

struct _LIBSSH2_CHANNEL;

namespace quorvy::ftp {

struct FtpConn {
    std::string home;
    std::unique_ptr<FtpControl> control;
};

// The SFTP channel as this side reads and writes it (sftp.cpp), kept with the
// connection so that an operation cut short (its deadline, its cancel)
// leaves the next one in step: what it left unsent goes out first, and the
// packet it was reading is read on.
struct SftpWire {
    std::string out;  // requests not yet sent
    unsigned char head[4]{};
    std::size_t head_got = 0;
    std::string packet;  // the packet being read, then the one read last
    std::size_t packet_got = 0;
    // Why the channel serves no more requests (a packet past its bound,
    // answers never asked without end, the channel gone), once it is so.
    std::optional<std::string> broken;
    // The last request's failure, as sftp_error() says it.
    std::string last_error;
};

struct SftpConn {
    std::string home;
    std::unique_ptr<ssh_exec::Session> session;
    // The channel of the sftp subsystem, read and written by sftp.cpp alone.
    _LIBSSH2_CHANNEL* channel = nullptr;
    ReplaceRecords records;
    SftpWire wire;
    // Set while a ShortWaits lives: how long each call may read, and the
    // cancel that ends the operation (sftp.hpp).
    long call_slice_ms = 0;
    const std::atomic<bool>* call_cancel = nullptr;

    SftpConn() = default;
    SftpConn(SftpConn&& other) noexcept;
    SftpConn& operator=(SftpConn&&) = delete;
    ~SftpConn();
};

// Starts SFTP on the connection's authenticated session, which blocks from
// then on: the subsystem's channel opened, and its INIT and the server's
// VERSION read on the channel itself as every later answer is (sftp.cpp),
// the whole within `limit`; the session's or the VERSION's error otherwise.
std::expected<void, std::string> sftp_start(SftpConn& conn, std::chrono::milliseconds limit);
// Closes the SFTP channel, the session left open: one the server broke is
// given a slice for its close, not the session's time-out.
void sftp_stop(SftpConn& conn);

struct FtpSession {
    std::variant<FtpConn, SftpConn> conn;

    const std::string& home() const;
    bool is_sftp() const { return std::holds_alternative<SftpConn>(conn); }
};

// One session entry: the poisonable session behind a gate that lets the
// health watch and the goodbye try it without waiting.
struct SessionCell {
    explicit SessionCell(FtpSession s) : session(std::move(s)) {}
    std::mutex gate;
    common::Guarded<FtpSession> session;
};
using SessionEntry = std::shared_ptr<SessionCell>;

class SessionLock {
public:
    SessionLock(std::unique_lock<std::mutex> gate, common::Guarded<FtpSession>::Lock lock)
        : gate_(std::move(gate)), lock_(std::move(lock)) {}
    FtpSession& operator*() { return *lock_; }
    FtpSession* operator->() { return &*lock_; }

private:
    std::unique_lock<std::mutex> gate_;  // released last
    common::Guarded<FtpSession>::Lock lock_;
};

std::expected<SessionEntry, std::string> get_session(const std::string& conn_id);
std::expected<SessionLock, std::string> lock_session(const SessionEntry& entry);
// The lock when nobody holds the session right now; the error text when it is poisoned.
std::optional<std::expected<SessionLock, std::string>> try_lock_session(const SessionEntry& entry);
// Says goodbye when nobody holds the session; never waits, never fails.
void close_session(const SessionEntry& entry);

// Registry steps the health watch and the text reader use.
std::vector<std::pair<std::string, SessionEntry>> session_snapshot();
bool remove_if_current(const std::string& conn_id, const SessionEntry& entry);
SessionEntry take_session(const std::string& conn_id);
void forget_sftp_host(const std::string& conn_id);

// Chunked uploads in assembly on a connection (or on all, with no id) are
// cancelled, their sinks disposed of and their ids unregistered; no event.
void sweep_transfers(const std::optional<std::string>& conn_id);

}  // namespace quorvy::ftp
