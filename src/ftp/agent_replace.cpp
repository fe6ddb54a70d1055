// An agent's upload goes on the SFTP layer of the client's own transfers and
// replaces its file as the client's saves do: the records of the same server
// are repaired first, this replace is recorded before the partial file is
// written through the one writer, and the partial file is put over the path
// by the one SFTP replace.
#include "ftp/agent_replace.hpp"

#include "ftp/replace_record.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"
#include "ftp/transfer.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_term/ssh_term.hpp"
#include "sync/db/db.hpp"

namespace quorvy::ftp {
namespace {

// The content written to partial, its permissions `mode` or else those of
// the file at path; on failure the partial file is removed where the
// connection still allows.
std::expected<void, std::string> write_partial(SftpConn& conn, const std::string& path, const std::string& partial,
                                               std::string_view content, std::optional<std::uint32_t> mode) {
    auto writer = SftpFileWriter::open(conn, partial, 0644);
    if (!writer) return std::unexpected("create " + path + " failed: " + writer.error());
    std::optional<unsigned long> keep = mode;
    if (!keep)
        if (auto existing = sftp_stat(conn, path, true)) keep = existing->permissions;
    std::expected<void, std::string> result;
    if (keep)
        if (auto set = writer->set_mode(*keep); !set) result = std::unexpected("chmod " + path + " failed: " + set.error());
    if (result) {
        auto written = writer->write_all(content);
        if (written) written = writer->close();
        if (!written) result = std::unexpected("write " + path + " failed: " + written.error());
    }
    if (!result) (void)writer->discard(partial, std::chrono::seconds(5));
    return result;
}

std::expected<void, std::string> upload_for_agent(framework::AppHandle& app,
                                                  std::unique_ptr<ssh_exec::Session>& session,
                                                  const ssh_term::SshTarget& target, const std::string& path,
                                                  std::string_view content, std::optional<std::uint32_t> mode) {
    SftpConn conn;
    // The session stays the agent's, lent for this upload only; the SFTP
    // channel is closed before it goes back.
    struct GiveBack {
        SftpConn& conn;
        std::unique_ptr<ssh_exec::Session>& session;
        ~GiveBack() {
            sftp_stop(conn);
            session = std::move(conn.session);
        }
    } give_back{conn, session};
    conn.session = std::move(session);
    conn.session->set_timeout_ms(15000);
    if (auto started = sftp_start(conn, std::chrono::milliseconds(15000)); !started)
        return std::unexpected("sftp open failed: " + started.error());
    if (auto data = sync::app_local_data_dir(app))
        conn.records = {*data / "ftp",
                        replace_server(target.user, ssh_known_hosts::normalize_host(target.host), target.port)};
    repair_replaces(conn);
    const std::string partial = path + std::string(kPartialSuffix);
    ReplaceNote note(conn.records, path, partial);
    if (note.failed()) return std::unexpected(*note.failed());
    if (auto written = write_partial(conn, path, partial, content, mode); !written) return written;
    if (!sftp_replace(conn, partial, path, &note)) {
        const std::string error = "write " + path + " failed: " + sftp_error(conn);
        sftp_unlink_quietly(conn, partial);
        return std::unexpected(error);
    }
    return {};
}

}  // namespace

void install_agent_replace() { ssh_term::install_remote_replace(&upload_for_agent); }

}  // namespace quorvy::ftp
