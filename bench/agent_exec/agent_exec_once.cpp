// Runs one shell command the way agent_exec_run does (tracked, both pumps,
// the watcher, the foreground wait) in the current folder, without events.
// Exits 0 when the command ended by itself with status 0.
#include <cstdio>
#include <filesystem>

#include "agent_code/processes/exec.hpp"

namespace exec = quorvy::agent_code::exec;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: agent_exec_once COMMAND\n");
        return 2;
    }
    auto r = exec::run(nullptr, std::filesystem::current_path(), "", argv[1], false, 600);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    return (*r)["status"] == "exited" && (*r)["exit_code"] == 0 ? 0 : 1;
}
