/*
 * Builds repeatable input for the summary programs by appending lines of random kind and length
 * until the text nears the requested size. One small generator inside the function drives every
 * choice, and no state outlives a call. The first and last lines are written whatever the size, so
 * a request for 0 bytes still gives those two.
 */
#pragma once
// About `bytes` of Claude Code stream-JSON as a one-shot run prints it: an init
// line, partial messages, assistant and tool lines, a stray plain line now and
// then, and the result line last.
#include <cstdint>
#include <string>

namespace quorvy::bench {

inline std::string stream_corpus(std::size_t bytes) {
    // The fixed start value makes repeated calls with the same size return the same text.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator are its weakest, so they are dropped. 31 bits remain,
        // which also fit an int.
        return static_cast<std::uint32_t>(state >> 33);
    };
    std::string out = R"({"type":"system","subtype":"init","session_id":"5d1c2a3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d","tools":["Read","Edit","Bash"]})" "\n";
    // These go into JSON strings unescaped, so a word must already be valid there: the quoted one
    // carries its own backslashes.
    const std::string words[] = {"the", "function", "returns", "a", "value", "when", "tests", "pass", "\\\"quoted\\\"", "é"};
    // The 200 bytes leave room for the result line. The size is checked before a line is added, so
    // a long last line can still pass the target.
    while (out.size() + 200 < bytes) {
        std::string text;
        // Between 4 and 43 words.
        for (int i = 0, n = 4 + next() % 40; i < n; ++i) text += words[next() % 10] + " ";
        switch (next() % 5) {
            case 0:
                out += R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" + text + "\"}}}\n";
                break;
            case 1:
                out += R"({"type":"assistant","message":{"id":"msg_)" + std::to_string(next()) +
                       R"(","content":[{"type":"text","text":")" + text + R"("}],"usage":{"input_tokens":)" +
                       std::to_string(next() % 5000) + R"(,"output_tokens":)" + std::to_string(next() % 900) + "}}}\n";
                break;
            case 2:
                out += R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_)" +
                       std::to_string(next()) + R"(","name":"Edit","input":{"file_path":"src/a.cpp","old_string":")" +
                       text + R"(","new_string":")" + text + "\"}}]}}\n";
                break;
            case 3:
                out += R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1","content":")" + text + "\"}]}}\n";
                break;
            default:
                out += "warning: " + text + "\n";
        }
    }
    out += R"({"type":"result","subtype":"success","is_error":false,"result":"All tests pass.","num_turns":12,"total_cost_usd":0.4567,"duration_ms":81234})" "\n";
    return out;
}

}  // namespace quorvy::bench
