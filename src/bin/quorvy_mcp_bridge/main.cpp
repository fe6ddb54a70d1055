#include <cstdio>
#include <cstdlib>

#include "bin/quorvy_mcp_bridge/bridge.hpp"

int main(int argc, char** argv) {
    const int status = quorvy_mcp_bridge::main(argc, argv);
    // Stream relays still running end with the process, at once.
    std::fflush(stderr);
    std::_Exit(status);
}
