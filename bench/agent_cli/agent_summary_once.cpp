// agent_summary_once --corpus-out=FILE: writes 512 KiB of stream-JSON.
// agent_summary_once FILE: prints the one-shot summary of the file's text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "agent_code/cli/delegate.hpp"
#include "stream_corpus.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: agent_summary_once --corpus-out=FILE | FILE\n");
        return 2;
    }
    const std::string arg = argv[1];
    // The prefix is 13 characters long, so --corpus-out=/tmp/a writes to /tmp/a.
    if (arg.starts_with("--corpus-out=")) {
        std::ofstream(arg.substr(13), std::ios::binary) << quorvy::bench::stream_corpus(512 * 1024);
        return 0;
    }
    std::ifstream in(arg, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The whole file is held in memory, and an empty one gives an empty text.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    namespace dg = quorvy::agent_code::delegate;
    std::printf("%s\n", dg::summarize(dg::Agent::ClaudeCode, text, 0, false).dump().c_str());
    return 0;
}
