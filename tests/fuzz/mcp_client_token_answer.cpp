// A token endpoint's answer, with the ID token's claims read from it.
#include <cstdint>
#include <string_view>

#include "common/json_read.hpp"
#include "mcp_client/oauth/oauth.hpp"

namespace o = quorvy::mcp_client::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)o::id_token_claims(text);
    auto answer = quorvy::common::parse_json(text, o::kDocumentBudget);
    // Text that parse_json turns down stops here, so registration_answer below sees only text that
    // parsed. Its status comes from the input's length and stays within 200 to 499: 750 bytes give
    // 200 + 150 = 350.
    if (!answer) return 0;
    auto t = o::token_from(*answer, "https://as.test/token", "client", "https://h.test/mcp", std::string("previous"));
    if (t) (void)o::tokens_from_text(o::to_text(*t));
    (void)o::registration_answer(static_cast<std::uint16_t>(200 + size % 300), text);
    return 0;
}
