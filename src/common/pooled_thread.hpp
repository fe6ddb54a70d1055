#pragma once
// Detached threads whose stacks are kept for the next one. When a thread on a
// stack of the C library's own ends, the library hands the used part of that
// stack back to the kernel, and each such hand-back flushes the TLB of every
// CPU the process runs on: for a thread per request under concurrent clients,
// that flush costs more than the request. Stacks of our own are left as they
// are, so a thread started here costs a clone and nothing else.
#include <functional>
#include <optional>
#include <string>

namespace quorvy::common {

// Runs `body` on a new thread of 8 MiB stack that nobody joins; the system's
// refusal when none could start. An exception leaving `body` ends the process,
// as for a std::thread.
std::optional<std::string> start_pooled_thread(std::move_only_function<void()> body);

}  // namespace quorvy::common
