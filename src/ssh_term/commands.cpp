// The front-end commands of the SSH terminals.
#include "command/command_table.hpp"
#include "ssh_term/ssh_term.hpp"

namespace quorvy::ssh_term {
namespace {
std::expected<Json, std::string> exec_command(framework::AppHandle* app, std::string conn_id, std::string command,
                                              std::optional<std::uint64_t> timeout_secs) {
    auto r = ssh_term_exec(app, std::move(conn_id), std::move(command), timeout_secs);
    if (!r) return std::unexpected(r.error());
    return ssh_exec::to_json(*r);
}
}  // namespace

void register_commands(command::CommandTable& table) {
    ssh_known_hosts::on_host_revoked("ssh exec sessions", &drop_exec_sessions_for_host);
    ssh_known_hosts::on_host_revoked("ssh agent tabs", &close_ai_terms_for_host);
    table.bind_fn("ssh_term_open", &ssh_term_open, {"app", "connId", "cols", "rows"});
    table.bind_fn("ssh_term_write", &ssh_term_write, {"termId", "data"});
    table.bind_fn("ssh_term_resize", &ssh_term_resize, {"termId", "cols", "rows"});
    table.bind_fn("ssh_term_attach", &ssh_term_attach, {"termId"});
    table.bind_fn("ssh_term_close", &ssh_term_close, {"termId"});
    table.bind_fn("ssh_term_exec", &exec_command, {"app", "connId", "command", "timeoutSecs"});
    table.bind_fn("ssh_exec_disconnect", &ssh_exec_disconnect, {"connId"});
}

}  // namespace quorvy::ssh_term
