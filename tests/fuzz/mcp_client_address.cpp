// The plain-HTTP rule of the MCP client and its sign-in endpoints: the input
// is an address as a user or a sign-in document gives it. An accepted plain
// http address never carries user information in front of its host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp_client/http/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!quorvy::mcp_client::http::allowed_address(text)) return 0;
    constexpr std::string_view plain = "http://";
    if (!text.starts_with(plain)) return 0;
    const std::string_view rest = text.substr(plain.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) std::abort();
    return 0;
}
