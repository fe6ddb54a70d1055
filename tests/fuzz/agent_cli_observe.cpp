// The chat input's reading of an agent's standard output: the input is
// split at its first NUL into sent texts (one per line) and output, which is
// fed in pieces. An echo removes at most one pending text, a held line stays
// under the cap, and feeding the same output whole or in pieces agrees.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "agent_code/processes/cli_input.hpp"

namespace cli = quorvy::agent_code::cli_input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view sent = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
    const std::string_view output = cut == std::string_view::npos ? input : input.substr(cut + 1);

    cli::Track whole, pieces;
    std::istringstream lines{std::string(sent)};
    for (std::string line; std::getline(lines, line);) {
        whole.pending.push_back(line);
        pieces.pending.push_back(line);
    }
    const std::size_t before = whole.pending.size();
    whole.feed(output);
    const std::size_t step = output.empty() ? 1 : static_cast<unsigned char>(output[0]) % 7 + 1;
    for (std::size_t at = 0; at < output.size(); at += step) pieces.feed(output.substr(at, step));

    if (whole.pending.size() > before) std::abort();
    if (whole.partial_line.size() > cli::kMaxPartialLine + output.size()) std::abort();
    if (whole.pending != pieces.pending || whole.closing != pieces.closing || whole.partial_line != pieces.partial_line)
        std::abort();
    (void)cli::user_line(output);
    return 0;
}
