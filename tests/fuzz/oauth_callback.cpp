// The OAuth loopback listener's reading of one browser request: request line,
// query and state check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oauth/oauth.hpp"

namespace oauth = quorvy::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto outcome = oauth::handle_request(bytes, "st4te");
    if (outcome.end && *outcome.end && (*outcome.end)->state != "st4te") std::abort();
    (void)oauth::parse_query_param(bytes, "code");
    (void)oauth::parse_query_param(bytes, "");
    return 0;
}
