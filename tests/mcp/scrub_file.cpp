// Reads texts separated by NUL bytes from a file and writes their scrub_all
// forms, separated the same way, to another: the program's side of the
// comparison with Python's re.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "mcp/server/redact.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: mcp_scrub_file IN OUT\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view text = all;
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\0', start);
        const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
        out += quorvy::mcp::redact::scrub_all(text.substr(start, length));
        if (end == std::string_view::npos) break;
        out += '\0';
        start = end + 1;
    }
    std::ofstream(argv[2], std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
}
