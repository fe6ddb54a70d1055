// The URL parser and the address-bar input: every URL the parser gives
// serialises to text that parses back to the same URL (also against a base
// taken from the first line), and from_input answers only addresses the guard
// allows or a web search.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser_url/url_guard.hpp"

namespace url = quorvy::browser::url;
namespace guard = quorvy::browser::url_guard;

namespace {
void round_trip(const std::optional<url::Url>& u) {
    if (!u) return;
    const auto href = u->href();
    auto again = url::parse(href);
    if (!again || again->href() != href) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(url::parse(text));
    if (auto nl = text.find('\n'); nl != std::string_view::npos) {
        if (auto base = url::parse(text.substr(0, nl))) round_trip(url::parse(text.substr(nl + 1), &*base));
    }
    if (auto typed = guard::from_input(text)) {
        const auto href = typed->href();
        if (!guard::allowed(*typed) && !href.starts_with(guard::search_address())) std::abort();
        round_trip(typed);
    }
    (void)url::form_urlencode(text);
    return 0;
}
