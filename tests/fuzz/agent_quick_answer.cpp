// The quick answer's reading of Claude Code's print-mode output: any bytes
// give an answer or a message, and an answer is trimmed and not empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_code/cli/quick_answer.hpp"
#include "common/text.hpp"

namespace qa = quorvy::agent_code::quick_answer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    auto read = qa::read_answer(output);
    if (read) {
        if (read->empty() || quorvy::common::trim_unicode_space(*read) != *read) std::abort();
    } else if (read.error().empty()) {
        std::abort();
    }
    return 0;
}
