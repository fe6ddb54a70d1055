#pragma once
// The process group of a terminal's child, stopped politely and then by force:
// SIGTERM to the group, SIGKILL to what is left after the grace period.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorvy::terminal {

class Workers;

inline constexpr std::chrono::milliseconds kGracePeriod{5000};
inline constexpr std::chrono::milliseconds kPollInterval{100};

class ProcessTree {
public:
    // The child's group, when the child leads its own group (which is not the
    // application's) and its id is at least 2; else the refusal reason.
    static std::expected<ProcessTree, std::string> attach(std::int64_t pid, std::shared_ptr<Workers> workers);

    ProcessTree(ProcessTree&& other) noexcept;
    ProcessTree& operator=(ProcessTree&& other) noexcept;
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;
    // Releasing a tree stops it.
    ~ProcessTree();

    // SIGTERM to the group, then an escalation thread of its own; a second
    // stop sends nothing.
    void stop();
    // Marks the tree stopped and answers true when this call sent SIGTERM to
    // the group (the caller then escalates itself).
    bool take_for_escalation();

    std::int32_t pgid() const { return pgid_; }
    bool stopped() const { return stopped_; }

private:
    ProcessTree(std::int32_t pgid, std::shared_ptr<Workers> workers) : pgid_(pgid), workers_(std::move(workers)) {}
    std::int32_t pgid_ = 0;
    bool stopped_ = false;
    std::shared_ptr<Workers> workers_;
};

// Blocks until every group is gone, or sends SIGKILL to the survivors once the
// grace period has passed (or at once when `workers` is asked to stop).
void escalate(const std::vector<std::int32_t>& groups, std::chrono::milliseconds grace,
              const Workers* workers = nullptr);

// Alive: id at least 2 and signal 0 reaches the group or is refused only for
// lack of permission.
bool group_alive(std::int32_t pgid);

}  // namespace quorvy::terminal
