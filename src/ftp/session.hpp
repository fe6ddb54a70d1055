#pragma once
// Open connections by connection id. Each session sits behind its own
// poisonable lock; every operation holds it for its whole run.
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <variant>

#include "common/guarded.hpp"
#include "ftp/control.hpp"
#include "ssh_exec/ssh_exec.hpp"

struct _LIBSSH2_SFTP;

namespace quorvy::ftp {

struct FtpConn {
    std::string home;
    std::unique_ptr<FtpControl> control;
};

struct SftpConn {
    std::string home;
    std::unique_ptr<ssh_exec::Session> session;
    _LIBSSH2_SFTP* sftp = nullptr;

    SftpConn() = default;
    SftpConn(SftpConn&& other) noexcept;
    SftpConn& operator=(SftpConn&&) = delete;
    ~SftpConn();
};

struct FtpSession {
    std::variant<FtpConn, SftpConn> conn;

    const std::string& home() const;
    bool is_sftp() const { return std::holds_alternative<SftpConn>(conn); }
};

using SessionEntry = std::shared_ptr<common::Guarded<FtpSession>>;
using SessionLock = common::Guarded<FtpSession>::Lock;

std::expected<SessionEntry, std::string> get_session(const std::string& conn_id);
std::expected<SessionLock, std::string> lock_session(const SessionEntry& entry);
// Says goodbye when nobody holds the session; never waits, never fails.
void close_session(const SessionEntry& entry);

// Registry steps the health watch and the text reader use.
std::vector<std::pair<std::string, SessionEntry>> session_snapshot();
bool remove_if_current(const std::string& conn_id, const SessionEntry& entry);
SessionEntry take_session(const std::string& conn_id);
void forget_sftp_host(const std::string& conn_id);

// Chunked uploads in assembly on a connection (none, or all with no id) are
// cancelled and unregistered; nothing is assembled by this build yet.
void sweep_transfers(const std::optional<std::string>& conn_id);
// Where the transfer registry plugs its sweep in.
void set_transfer_sweeper(std::function<void(const std::optional<std::string>&)> sweeper);

}  // namespace quorvy::ftp
