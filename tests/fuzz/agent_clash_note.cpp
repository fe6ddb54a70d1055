// The background port warning's readers: the port announced in a command's
// output, the process ids of lsof's output and the warning built from a
// process table. The input is output text, a NUL, then lsof output; the
// table is made from the ids found, each the parent of the next.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_code/processes/port_clash.hpp"

namespace pc = quorvy::agent_code::port_clash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view output = input.substr(0, cut);
    const std::string_view lsof = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    const auto port = pc::port_in(output);
    if (port && *port == 0) std::abort();
    const auto pids = pc::listening_pids(lsof);
    pc::ProcessTable table;
    for (std::size_t i = 0; i < pids.size(); ++i)
        table[pids[i]] = {"p", i + 1 < pids.size() ? std::optional<pid_t>(pids[i + 1]) : std::nullopt};
    const pid_t child = pids.empty() ? 1 : pids.back();
    const auto note = pc::warning(port.value_or(1), pids, child, table);
    if (note && note->find("WARNING: port ") != 0) std::abort();
    for (pid_t p : pids) (void)pc::belongs_to(p, child, table);
    return 0;
}
