#pragma once
// The per-connection cache of authenticated exec sessions (module-internal).
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "ssh_exec/ssh_exec.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_term/ssh_term.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::ssh_term {

// One session, used by one command at a time under its own lock.
struct ExecEntry {
    ExecEntry(std::unique_ptr<ssh_exec::Session> s, SshTarget t) : session(std::move(s)), target(std::move(t)) {}
    common::Guarded<std::unique_ptr<ssh_exec::Session>> session;
    const SshTarget target;
};
using ExecEntryPtr = std::shared_ptr<ExecEntry>;

inline constexpr std::string_view kExecPoisoned = "ssh exec session poisoned";
inline constexpr auto kExecIdleLife = std::chrono::seconds(3600);

std::expected<ExecEntryPtr, std::string> cache_exec_session(const std::string& conn_id, Connected connected);
// The cached entry, after dropping one idle for an hour or more.
std::optional<ExecEntryPtr> cached_entry(const std::string& conn_id);
void touch_exec_session(const std::string& conn_id);
void forget_exec_session(const std::string& conn_id);

// none: no usable cached session.
std::optional<std::expected<ssh_exec::SshExecOut, std::string>> exec_on_cached_session(
    framework::AppHandle& app, const std::string& conn_id, std::string_view command, std::chrono::milliseconds timeout);
std::expected<ssh_exec::SshExecOut, std::string> exec_on_fresh_session(const std::string& conn_id, Connected connected,
                                                                       std::string_view command,
                                                                       std::chrono::milliseconds timeout);
// The SFTP steps of an agent's upload on a held session, through the
// installed remote replace.
std::expected<void, std::string> put_file_on_session(framework::AppHandle& app,
                                                     std::unique_ptr<ssh_exec::Session>& held,
                                                     const SshTarget& target, const std::string& path,
                                                     std::string_view content, std::optional<std::uint32_t> mode);
void emit_ai_exec(framework::AppHandle& app, std::string_view conn_id, std::string_view command,
                  const ssh_exec::SshExecOut& result);

}  // namespace quorvy::ssh_term
