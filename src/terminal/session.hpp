#pragma once
// One open terminal and the subsystem's managed state.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/state.hpp"
#include "terminal/fd.hpp"
#include "terminal/process_tree.hpp"
#include "terminal/workers.hpp"

namespace quorvy::terminal {

// How long a write into a terminal waits for a program that reads none of its input.
inline constexpr std::chrono::milliseconds kWriteStallLimit{30'000};

// The input side of the master. Its own mutex keeps the writes of one session
// in call order without holding the state lock while a write blocks.
class Writer {
public:
    explicit Writer(Fd fd, std::chrono::milliseconds stall_limit = kWriteStallLimit)
        : fd_(std::move(fd)), stall_limit_(stall_limit) {}
    // Fails once the program has taken no byte for the stall limit.
    std::expected<void, std::string> write_all(std::string_view data);
    std::expected<void, std::string> flush();
    // A line feed and the terminal's end-of-file character, when it has one;
    // never blocks.
    void write_eof();

private:
    std::mutex mutex_;
    Fd fd_;
    std::chrono::milliseconds stall_limit_;
};

// Sends SIGHUP to the child alone; through its process fd when there is one,
// so a reused process id is never signalled.
class Killer {
public:
    Killer() = default;
    Killer(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    bool kill() const;

private:
    pid_t pid_ = -1;
    Fd pidfd_;
};

struct TerminalSession {
    std::optional<ProcessTree> tree;
    Fd master;
    std::shared_ptr<Writer> writer;
    Killer killer;
    bool mcp_attached = false;
    // Set by terminal_kill and stop_all_trees: closing a killed session only
    // closes the master, so nothing half-typed is run by a final line feed.
    bool killed = false;

    TerminalSession() = default;
    TerminalSession(TerminalSession&&) = default;
    TerminalSession& operator=(TerminalSession&&) = default;
    // Closing: master, then writer (line feed and end-of-file unless killed),
    // killer, then the tree is stopped (a stopped tree is left alone).
    ~TerminalSession();
};

struct TerminalState {
    std::map<std::string, TerminalSession> sessions;
    std::uint64_t next_id = 1;
    std::shared_ptr<Workers> workers = std::make_shared<Workers>();
};

using SharedTerminalState = framework::Shared<TerminalState>;

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace quorvy::terminal
