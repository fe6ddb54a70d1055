// A page's request URL and header values: finding AI-key placeholders, the
// target rules and the substitution never fail on any text, and a found
// placeholder's key replaces every one the search read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai_key_ref/ai_key_ref.hpp"

namespace ai = quorvy::ai_key_ref;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // URL, first header value, second header value, base URL: separated by newlines.
    std::string_view parts[4];
    for (auto& p : parts) {
        auto nl = in.find('\n');
        p = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    }
    const std::string url(parts[0]);
    ai::Headers headers = {{"authorization", std::string(parts[1])}, {"x-api-key", std::string(parts[2])}};
    auto found = ai::placeholders(url, headers);
    const std::optional<std::string> base = parts[3].empty() ? std::nullopt : std::optional<std::string>(parts[3]);
    (void)ai::check_target(url, "customfuzzhost", base);
    (void)ai::is_loopback(url);
    (void)ai::without_credentials(url);
    if (!found) return 0;
    ai::Substitutions subs;
    for (const auto& p : *found) {
        if (!p.text.starts_with(ai::kPrefix)) std::abort();
        subs.emplace_back(p.text, quorvy::common::SecretBytes(std::string_view("K")));
    }
    ai::substitute(headers, subs);
    // Every placeholder the search read is replaced, and nothing new appears.
    if (ai::has_placeholder(headers)) std::abort();
    ai::KeyTargets targets;
    for (const auto& p : *found) targets.targets.emplace_back(p.provider, base);
    (void)targets.redirect_policy()(1, url);
    return 0;
}
