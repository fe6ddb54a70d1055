// What a browser (or anything else) sends to the loopback sign-in receiver.
#include <cstdint>
#include <string_view>

#include "mcp_client/oauth/oauth.hpp"

namespace o = quorvy::mcp_client::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), std::min(size, o::kReceiveBuffer));
    (void)o::judge_request(bytes, "abcdefghijklmnopqrstuv");
    (void)o::form_param(bytes, "code");
    return 0;
}
