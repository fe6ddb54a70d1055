// The page a shot is taken of: the web view's Page, its origin and the check
// that it still shows the site the user allowed.
#include <thread>

#include "browser_url/whatwg_url.hpp"
#include "framework/webview.hpp"
#include "mcp_browser/browser_shot/browser_shot.hpp"

namespace quorvy::mcp::browser_shot {

namespace {

// Gives the capture code its view of the page: the current URL reduced to an origin, scripts run
// through the supplied bindings, and a pause. The origin the user allowed is compared with the
// page's present one before a picture is taken. Both strings come from page_origin, so they match
// only if that function stays the single way to build them.
constexpr std::size_t kOriginChars = 2048;

}  // namespace

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a cut never splits one:
// "éab" with n = 2 gives "éa", three bytes.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (count == n) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

void Page::pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

std::expected<std::string, std::string> ViewPage::cdp(std::string_view, std::string_view) {
    return std::unexpected(std::string(kNoDevTools));
}

std::optional<std::string> ViewPage::host() {
    const std::string url = view_->url();
    if (url.empty()) return std::nullopt;
    // Despite the method's name, this is the whole origin, since still_on_site compares it with
    // Options::origin.
    return page_origin(url);
}

std::expected<Json, NativeError> ViewPage::eval_json(const std::string& script) {
    if (!bindings_.eval) return std::unexpected(NativeError::not_ready());
    return bindings_.eval(*view_, script);
}

void ViewPage::read_page(std::size_t text_limit, std::size_t element_limit) {
    if (!bindings_.eval || !bindings_.read_page_script) return;
    (void)bindings_.eval(*view_, bindings_.read_page_script(text_limit, element_limit));
}

// The port is kept when the parser reports one, so example.com on 8443 differs from example.com. A
// URL without a host, such as about:blank, stands for itself, cut to kOriginChars.
std::string page_origin(std::string_view url) {
    if (auto parsed = browser::url::parse(url); parsed && parsed->host && !parsed->host->empty()) {
        std::string origin = parsed->scheme;
        origin.append("://").append(*parsed->host);
        if (parsed->port) origin.append(":").append(std::to_string(*parsed->port));
        return origin;
    }
    return first_chars(url, kOriginChars);
}

std::expected<void, NativeError> still_on_site(Page& page, const Options& options) {
    // No origin is recorded when no question was asked, so there is nothing to hold the page to.
    if (!options.origin) return {};
    if (page.host().value_or("") == *options.origin) return {};
    return std::unexpected(NativeError::failed(
        "page_changed",
        "The page went to another website before the picture was taken, so none was taken. Read the page again "
        "(browser_read_page) and ask again if you still need it."));
}

}  // namespace quorvy::mcp::browser_shot
