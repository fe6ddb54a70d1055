#pragma once
// The warning for a background server whose announced port is already served
// by a program the command did not start.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::agent_code::port_clash {

struct ProcessInfo {
    std::string name;
    std::optional<pid_t> parent;
};
using ProcessTable = std::map<pid_t, ProcessInfo>;

// The last port the output names ("port 3000", "localhost:3000", "http://host:3000" ...).
std::optional<std::uint16_t> port_in(std::string_view output);
// The process ids of `lsof -t` output, in its order.
std::vector<pid_t> listening_pids(std::string_view lsof_output);
// pid is child or one of its descendants (at most 64 steps up).
bool belongs_to(pid_t pid, pid_t child, const ProcessTable& table);
// The warning naming the listeners that do not belong to child, or none.
std::optional<std::string> warning(std::uint16_t port, const std::vector<pid_t>& listeners, pid_t child,
                                   const ProcessTable& table);
// id, name and parent of every process, from /proc.
ProcessTable read_process_table();
inline constexpr std::size_t kLsofOutputLimit = std::size_t{1} << 20;
// `lsof -nP -iTCP:<port> -sTCP:LISTEN -t`, bounded in time and to kLsofOutputLimit
// bytes; none when it cannot run, is too slow or prints too much (it is killed).
std::optional<std::string> run_lsof(std::uint16_t port, std::chrono::milliseconds limit);

std::optional<std::string> clash_note(std::string_view output, pid_t child, std::chrono::milliseconds lsof_limit);

}  // namespace quorvy::agent_code::port_clash
