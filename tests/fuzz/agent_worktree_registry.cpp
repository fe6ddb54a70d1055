// The chat worktree registry reader: any text either reads as a registry
// whose written form reads back the same, or is refused; it never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_code/worktree/worktree.hpp"

namespace wt = quorvy::agent_code::worktree;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto registry = wt::parse(text);
    if (!registry) return 0;
    auto written = wt::serialise(*registry);
    if (!written) return 0;
    auto again = wt::parse(*written);
    if (!again || again->worktrees != registry->worktrees) std::abort();
    return 0;
}
