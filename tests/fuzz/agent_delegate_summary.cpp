// The one-shot summary of an agent run's output (as the registry keeps it:
// UTF-8 with bad bytes replaced), for both agents, ended and still running:
// it always answers, with the agent first and a known status, and writes out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_code/cli/delegate.hpp"
#include "common/text.hpp"

namespace dg = quorvy::agent_code::delegate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output = quorvy::common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::optional<std::int32_t> exit = size == 0 ? std::nullopt : std::optional<std::int32_t>(data[0] % 3);
    for (dg::Agent agent : {dg::Agent::ClaudeCode, dg::Agent::Codex}) {
        for (bool running : {false, true}) {
            const auto s = dg::summarize(agent, output, exit, running);
            if (s.begin().key() != "agent" || !s.contains("status")) std::abort();
            const auto& status = s["status"];
            if (running ? status != "still_running" : (status != "done" && status != "failed")) std::abort();
            if (status == "done" && !s.contains("result")) std::abort();
            if (status == "failed" && !s.contains("error")) std::abort();
            (void)s.dump();
        }
    }
    return 0;
}
