// A finished child's output read for token usage under every agent id, and the
// log lines built from it: every line reports tokens or a positive cost and
// dumps as one line of JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai_usage_history/ai_usage_history.hpp"

namespace child = quorvy::ai_usage_history::child;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    for (std::string_view agent : {"claudecode", "codex", "cursor", "grokcli", "copilot", "antigravity"}) {
        const auto records = child::child_usage(agent, output);
        if ((agent == "copilot" || agent == "antigravity") && !records.empty()) std::abort();
        for (const auto& line : child::lines(records, 1, agent, "default", std::string("c1"))) {
            const bool tokens = line["input"] != 0 || line["output"] != 0 || line["cacheRead"] != 0 ||
                                line["cacheWrite"] != 0;
            if (!tokens && !(line.contains("costUsd") && line["costUsd"].get<double>() > 0)) std::abort();
            const auto text = line.dump(-1, ' ', false, quorvy::common::json::Json::error_handler_t::replace);
            if (text.find('\n') != std::string::npos) std::abort();
        }
    }
    return 0;
}
