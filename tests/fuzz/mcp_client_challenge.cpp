// A sign-in challenge and the two metadata documents from an outside server:
// the input is the WWW-Authenticate text, the protected-resource document and
// the authorization-server document, separated by NUL bytes.
#include <cstdint>
#include <string_view>

#include "common/json_read.hpp"
#include "mcp_client/oauth/oauth.hpp"

namespace o = quorvy::mcp_client::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    for (auto& p : parts) {
        const auto nul = rest.find('\0');
        p = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    const auto challenge = o::parse_www_authenticate(parts[0]);
    if (challenge.resource_metadata)
        if (auto u = o::parse_url(*challenge.resource_metadata)) (void)o::well_known(*u, "oauth-protected-resource");
    std::optional<o::Json> resource;
    if (auto r = quorvy::common::parse_json(parts[1], o::kDocumentBudget)) resource = std::move(*r);
    auto meta = quorvy::common::parse_json(parts[2], o::kDocumentBudget);
    if (meta) (void)o::discovery_from("https://h.test/mcp", challenge, resource, *meta);
    (void)o::same_server(parts[0], parts[1]);
    (void)o::origin_key(parts[1]);
    (void)o::resource_names_server(parts[0], "https://h.test/mcp");
    return 0;
}
