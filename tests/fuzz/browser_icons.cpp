// Site icon inputs from pages and servers: the discovery answer, icon
// addresses and the sniffed image type. An answer's icons are web or data
// URLs; a type is one of the six image types.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/favicon.hpp"

namespace fav = quorvy::browser::favicon;

namespace {
bool web_or_data_scheme(const quorvy::browser::url::Url& u) {
    return u.scheme == "http" || u.scheme == "https" || u.scheme == "data";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto answer = fav::parse_answer(text)) {
        if (!web_or_data_scheme(answer->light)) std::abort();
        if (answer->dark && !web_or_data_scheme(*answer->dark)) std::abort();
    }
    if (auto u = fav::web_or_data(text); u && !web_or_data_scheme(*u)) std::abort();
    if (auto icon = fav::site_icon_url(text); icon && (icon->query || icon->fragment || !fav::is_public(*icon)))
        std::abort();
    const auto nl = text.find('\n');
    auto type = nl == std::string_view::npos ? fav::mime_of(std::nullopt, text)
                                             : fav::mime_of(text.substr(0, nl), text.substr(nl + 1));
    if (type && !type->starts_with("image/")) std::abort();
    return 0;
}
