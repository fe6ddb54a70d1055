#include "mcp_terminal/terminal_output.hpp"

#include <vector>

#include "common/text.hpp"

namespace quorvy::mcp::terminal_output {

std::pair<std::string, bool> clamp(std::string_view text) {
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t at = 0; at < text.size(); at += common::utf8_step(text, at).length) starts.push_back(at);
    const std::size_t count = starts.size();
    if (count <= CLAMP_THRESHOLD) return {std::string(text), false};
    std::string out(text.substr(0, starts[CLAMP_HEAD]));
    out += "\n\n\u2026 [" + std::to_string(count - CLAMP_THRESHOLD) +
           " characters omitted \u2014 the full output is in Quorvy's terminal tab] \u2026\n\n";
    out += text.substr(starts[count - CLAMP_TAIL]);
    return {std::move(out), true};
}

Clamped clamp_result(std::string_view out, std::string_view err, bool truncated) {
    auto [o, o_cut] = clamp(out);
    auto [e, e_cut] = clamp(err);
    return {std::move(o), std::move(e), truncated || o_cut || e_cut};
}

}  // namespace quorvy::mcp::terminal_output
