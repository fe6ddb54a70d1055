// Remote addresses as the front end and repository configurations give them:
// the SSH endpoint whose host key is checked, the password check and the
// clear-text credentials check never fail, and agree with their own rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "git_credentials/git_credentials.hpp"

namespace gc = quorvy::git_credentials;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url(reinterpret_cast<const char*>(data), size);
    auto endpoint = gc::ssh_endpoint(url);
    if (endpoint) {
        if (endpoint->host.size() > size) std::abort();
        const std::string lower = quorvy::common::ascii_lower(quorvy::common::trim_unicode_space(url));
        const bool scheme = lower.starts_with("ssh://") || lower.starts_with("ssh+git://") ||
                            lower.starts_with("git+ssh://");
        if (scheme && endpoint->host.find('/') != std::string::npos) std::abort();
        if (!scheme && (endpoint->host.empty() || endpoint->host.find_first_of("@:") != std::string::npos ||
                        endpoint->port != 22))
            std::abort();
        // Surrounding white space never changes the endpoint.
        if (gc::ssh_endpoint(" " + std::string(url) + "\n") != endpoint) std::abort();
    }
    (void)gc::url_has_password(url);
    if (auto refusal = gc::clear_text_refusal(url); refusal && refusal->find("plain http") == std::string::npos)
        std::abort();
    return 0;
}
