// A stored sign-in read back from the vault; what reads is written the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp_client/oauth/oauth.hpp"

namespace o = quorvy::mcp_client::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = o::tokens_from_text(text);
    if (!t) return 0;
    const std::string again = o::to_text(*t);
    auto back = o::tokens_from_text(again);
    if (!back || o::to_text(*back) != again) std::abort();
    return 0;
}
