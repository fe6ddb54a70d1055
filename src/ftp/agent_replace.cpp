// An agent's upload replaces its file as the client's saves do: the records of
// the same server are repaired first, this replace is recorded before the
// partial file is written, and the partial file is put over the path by the
// one SFTP replace.
#include "ftp/agent_replace.hpp"

#include "ftp/replace_record.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_term/ssh_term.hpp"
#include "sync/db/db.hpp"

namespace quorvy::ftp {
namespace {

std::expected<void, std::string> replace_for_agent(framework::AppHandle& app,
                                                   std::unique_ptr<ssh_exec::Session>& session, _LIBSSH2_SFTP* sftp,
                                                   const ssh_term::SshTarget& target, const std::string& path,
                                                   const std::string& partial, const ssh_term::PartialWrite& write) {
    SftpConn conn;
    // The session and channel stay the agent's: lent for this replace only.
    struct GiveBack {
        SftpConn& conn;
        std::unique_ptr<ssh_exec::Session>& session;
        ~GiveBack() {
            session = std::move(conn.session);
            conn.sftp = nullptr;
        }
    } give_back{conn, session};
    conn.session = std::move(session);
    conn.sftp = sftp;
    if (auto data = sync::app_local_data_dir(app))
        conn.records = {*data / "ftp",
                        replace_server(target.user, ssh_known_hosts::normalize_host(target.host), target.port)};
    repair_replaces(conn);
    ReplaceNote note(conn.records, path, partial);
    if (note.failed()) return std::unexpected(*note.failed());
    if (auto written = write(); !written) {
        sftp_unlink_quietly(conn, partial);
        return written;
    }
    if (!sftp_replace(conn, partial, path, &note)) {
        const std::string error = "write " + path + " failed: " + sftp_error(conn);
        sftp_unlink_quietly(conn, partial);
        return std::unexpected(error);
    }
    return {};
}

}  // namespace

void install_agent_replace() { ssh_term::install_remote_replace(&replace_for_agent); }

}  // namespace quorvy::ftp
