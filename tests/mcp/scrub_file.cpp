// Reads texts separated by NUL bytes from a file and writes their scrub_all
// forms, separated the same way, to another: the program's side of the
// comparison with Python's re.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "mcp/redact.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: mcp_scrub_file IN OUT\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = all.find('\0', start);
        out += quorvy::mcp::redact::scrub_all(std::string_view(all).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        out += '\0';
        start = end + 1;
    }
    std::ofstream(argv[2], std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
}
