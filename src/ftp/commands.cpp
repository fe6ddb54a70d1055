// The front-end commands of the FTP and SFTP client.
#include "command/command_table.hpp"
#include "ftp/ftp.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"

namespace quorvy::ftp {

void register_commands(command::CommandTable& table) {
    ssh_known_hosts::on_host_revoked("sftp sessions",
                                     [](const std::string& host_id) { (void)drop_sftp_sessions_for_host(host_id); });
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
}

}  // namespace quorvy::ftp
