#pragma once
// SSH on saved connections: connect_ssh, the interactive and agent terminal
// tabs, one-shot remote commands on a per-connection session cache, and the
// operations the MCP terminal tools call once the user approved a proposal.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "ssh_exec/ssh_exec.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "vault/secret_reads.hpp"

struct _LIBSSH2_CHANNEL;

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::ssh_term {

using Json = common::json::Json;
using ssh_exec::SshExecOut;
using ssh_known_hosts::TrustStamp;
using vault::SshCredentials;

inline constexpr std::string_view kTeamNotResolved = "team credential was not resolved before connecting";
inline constexpr std::string_view kNoCredentials = "no password or private key stored for this connection";
inline constexpr std::string_view kTeamOverMcp = "team connections are not available over MCP";

// ---- connections -----------------------------------------------------------

// The saved connection's user, host and port, as a session was opened for them.
struct SshTarget {
    std::string user;
    std::string host;
    std::uint16_t port = 22;
};

struct Connected {
    std::unique_ptr<ssh_exec::Session> session;
    TrustStamp stamp;
    SshTarget target;
};

// A TCP connection to host:port, each resolved address tried with a 15 s limit.
std::expected<int, std::string> connect_tcp(const std::string& host, std::uint16_t port);
// Credentials of a team connection id; none for any other id.
std::expected<std::optional<SshCredentials>, std::string> team_credentials_for_conn(framework::AppHandle& app,
                                                                                   std::string_view conn_id);
// Opens, checks and authenticates one session. Given credentials are wiped
// from memory once authentication is over.
std::expected<Connected, std::string> connect_ssh(framework::AppHandle& app, std::string_view conn_id,
                                                  std::optional<SshCredentials> credentials, bool unattended);

// ---- terminal tabs ---------------------------------------------------------

// Registers a tab for a session whose channel has its pseudo-terminal and
// shell, starts its reader and answers the terminal id.
std::expected<std::string, std::string> spawn_pty(framework::AppHandle& app, std::unique_ptr<ssh_exec::Session> session,
                                                  _LIBSSH2_CHANNEL* channel, std::optional<std::string> ai_key,
                                                  std::string host_id);

std::expected<Json, std::string> ssh_term_open(framework::AppHandle* app, std::string conn_id, std::uint32_t cols,
                                               std::uint32_t rows);
std::expected<void, std::string> ssh_term_write(std::string term_id, std::string data);
std::expected<void, std::string> ssh_term_resize(std::string term_id, std::uint32_t cols, std::uint32_t rows);
std::expected<std::string, std::string> ssh_term_attach(std::string term_id);
void ssh_term_close(std::string term_id);

// Closes every tab and waits (bounded) for the readers to end.
void stop_all_terms();

// ---- remote commands -------------------------------------------------------

std::expected<SshExecOut, std::string> ssh_term_exec(framework::AppHandle* app, std::string conn_id,
                                                     std::string command, std::optional<std::uint64_t> timeout_secs);
void ssh_exec_disconnect(std::string conn_id);
void drop_exec_sessions_for_host(const std::string& host_id);
bool is_idle_tick(int code, std::string_view text);

// How much of one tab's input may wait for the remote side before writes are refused.
inline constexpr std::size_t kInputBacklog = 8u << 20;

// ---- agent operations ------------------------------------------------------

struct PutFileOut {
    std::string path;
    std::string sha256;
    std::uint64_t bytes = 0;
};
inline constexpr std::size_t kMaxMcpUpload = 262144;

std::string sha256_hex(std::string_view bytes);
std::expected<SshExecOut, std::string> exec_for_mcp(framework::AppHandle& app, std::string_view conn_id,
                                                    std::string_view command, std::chrono::milliseconds timeout);
std::expected<SshExecOut, std::string> run_in_ai_tab(framework::AppHandle& app, std::string_view conn_id,
                                                     std::string_view command, std::chrono::milliseconds timeout);
std::expected<PutFileOut, std::string> put_file_for_mcp(framework::AppHandle& app, std::string_view conn_id,
                                                        std::string_view path, std::string_view content,
                                                        std::optional<std::uint32_t> mode);
void close_ai_terms_for_host(const std::string& host_id);

// The whole upload of a remote file over SFTP, handed in by the SFTP client at
// start-up so that an agent's upload and the client's saves share one SFTP
// layer, one replace and one record: it starts SFTP on the session, settles
// what an earlier run to the same server cut short, records this replace,
// writes content to a partial file (with mode, or else the permissions of the
// file at path), then puts it over path. On failure path is as it was, or
// left for the next use to repair after a kill, and the answer is "create
// <path> failed: ...", "chmod <path> failed: ...", "write <path> failed: ..."
// or "sftp open failed: ...". The session is the upload's while it runs.
using RemoteReplace = std::function<std::expected<void, std::string>(
    framework::AppHandle& app, std::unique_ptr<ssh_exec::Session>& session, const SshTarget& target,
    const std::string& path, std::string_view content, std::optional<std::uint32_t> mode)>;
void install_remote_replace(RemoteReplace replace);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::ssh_term
