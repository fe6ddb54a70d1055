// The front-end commands of the FTP and SFTP client.
#include "command/command_table.hpp"
#include "ftp/agent_replace.hpp"
#include "ftp/ftp.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"

namespace quorvy::ftp {

// Connects the FTP and SFTP client to the rest of the program at start-up. It first installs two
// hooks, one that drops SFTP sessions when a host is revoked and one that gives agents' uploads
// the recorded replace, and then binds the front-end commands to their functions by name, together
// with the names of their arguments.
void register_commands(command::CommandTable& table) {
    // The callback gets only a host id, and the result of dropping the sessions is discarded, so
    // the revocation goes on whatever it was.
    ssh_known_hosts::on_host_revoked("sftp sessions",
                                     [](const std::string& host_id) { (void)drop_sftp_sessions_for_host(host_id); });
    // Hands upload_for_agent to ssh_term, so that agents' uploads replace a file with the same
    // record and repair steps.
    install_agent_replace();
    table.bind_fn("ftp_connect", &ftp_connect,
                  {"app", "connId", "protocol", "host", "port", "username", "password", "privateKey", "passphrase"});
    table.bind_fn("ftp_disconnect", &ftp_disconnect, {"app", "connId"});
    table.bind_fn("ftp_disconnect_all", &ftp_disconnect_all, {"app"});
    table.bind_fn("ftp_check", &ftp_check, {"app", "connId"});
    table.bind_fn("ftp_list_dir", &ftp_list_dir, {"app", "connId", "path", "showHidden"});
    table.bind_fn("ftp_mkdir", &ftp_mkdir, {"app", "connId", "path"});
    table.bind_fn("ftp_rename", &ftp_rename, {"app", "connId", "from", "to"});
    table.bind_fn("ftp_delete", &ftp_delete, {"app", "connId", "path", "isDir"});
    table.bind_fn("ftp_chmod", &ftp_chmod, {"app", "connId", "path", "mode"});
    table.bind_fn("ftp_read_text", &ftp_read_text, {"app", "connId", "path"});
    table.bind_fn("ftp_write_text", &ftp_write_text, {"app", "connId", "path", "content", "expectedMtime"});
    table.bind_fn("ftp_connect_vault", &ftp_connect_vault, {"app", "connId"});
    table.bind_fn("ftp_upload", &ftp_upload, {"app", "connId", "transferId", "localPath", "remotePath"});
    table.bind_fn("ftp_download", &ftp_download,
                  {"app", "connId", "transferId", "remotePath", "localPath", "localDir"});
    table.bind_fn("ftp_transfer_cancel", &ftp_transfer_cancel, {"app", "transferId"});
    // An upload in pieces names its connection, path and size only here; the chunk and finish
    // commands carry just the transferId, so they must repeat the one given to begin.
    table.bind_fn("ftp_upload_begin", &ftp_upload_begin, {"app", "connId", "transferId", "remotePath", "size"});
    table.bind_fn("ftp_upload_chunk", &ftp_upload_chunk, {"app", "transferId", "dataBase64"});
    table.bind_fn("ftp_upload_finish", &ftp_upload_finish, {"app", "transferId"});
    table.bind_fn("ftp_local_list", &ftp_local_list, {"app", "path"});
    table.bind_fn("ftp_local_mkdir", &ftp_local_mkdir, {"app", "path", "root"});
    table.bind_fn("ftp_local_read_text", &ftp_local_read_text, {"app", "path"});
    table.bind_fn("ftp_local_write_text", &ftp_local_write_text, {"app", "path", "content", "expectedMtime"});
    table.bind_fn("ftp_local_open", &ftp_local_open, {"app", "path"});
    table.bind_fn("ftp_local_reveal", &ftp_local_reveal, {"app", "path"});
    table.bind_fn("ftp_local_export", &ftp_local_export, {"app", "sources", "dest"});
    table.bind_fn("ftp_external_list", &ftp_external_list, {"app"});
    table.bind_fn("ftp_external_open", &ftp_external_open, {"app", "connId", "remotePath", "editorId"});
    table.bind_fn("ftp_external_stop", &ftp_external_stop, {"app", "id", "force"});
    table.bind_fn("ftp_external_stop_conn", &ftp_external_stop_conn, {"app", "connId", "force"});
    table.bind_fn("ftp_external_resolve", &ftp_external_resolve, {"app", "id", "action"});
}

}  // namespace quorvy::ftp
