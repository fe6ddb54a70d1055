#pragma once
// The pseudo-terminal of one session: forkpty, then the child is set up by
// hand (see process.hpp) and the parent's master side is made close-on-exec.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "terminal/fd.hpp"
#include "terminal/process.hpp"

namespace quorvy::terminal {

// What a session starts: program, arguments, environment pairs set on top of
// the application's own, working folder. Secret pairs (a launch token) are
// kept in wiping memory and set last.
struct PtyCommand {
    std::string program;
    std::vector<std::string> args;
    EnvPairs env;
    std::vector<std::pair<std::string, common::SecretBytes>> secret_env;
    std::optional<std::string> cwd;
};

struct PtyChild {
    Fd master;
    pid_t pid = -1;
    Fd pidfd;  // -1 when the kernel offers none
};

struct SpawnFailure {
    bool pty = false;  // the pseudo-terminal could not be opened
    std::string cause;
};

std::expected<PtyChild, SpawnFailure> spawn_pty(const PtyCommand& command, std::uint16_t rows, std::uint16_t cols);
std::expected<void, std::string> resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

}  // namespace quorvy::terminal
