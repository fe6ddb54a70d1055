// The chat worktree registry reader: any text either reads as a registry
// whose written form reads back the same (its records, creations under way
// and removals under way with their branch flag), or is refused; it never
// crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_code/worktree/worktree.hpp"

namespace wt = quorvy::agent_code::worktree;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto registry = wt::parse(text);
    if (!registry) return 0;
    auto written = wt::serialise(*registry);
    if (!written) return 0;
    auto again = wt::parse(*written);
    if (!again || again->worktrees != registry->worktrees || again->pending != registry->pending ||
        again->removing != registry->removing)
        std::abort();
    // The lists under way are written only while they hold something.
    const auto file = nlohmann::json::parse(*written);
    if (file.contains("removing") == registry->removing.empty() || file.contains("pending") == registry->pending.empty())
        std::abort();
    return 0;
}
