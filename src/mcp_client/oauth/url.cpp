// Address normal forms on libcurl's URL parser, with the default ports and
// origins of the URL Standard's special schemes.
#include <curl/curl.h>

#include <memory>

#include "common/text.hpp"
#include "mcp_client/http/http.hpp"
#include "mcp_client/oauth/oauth.hpp"

namespace quorvy::mcp_client::oauth {
namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
    void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    std::unique_ptr<char, TextFree> held(raw);
    return std::string(raw);
}

bool special(std::string_view scheme) { return default_port(scheme).has_value(); }

std::string without_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("Bad URL"));
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return std::unexpected(std::string("out of memory"));
    const std::string owned(text);
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    Url out;
    out.scheme = common::ascii_lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
    out.host = common::ascii_lower(part(u.get(), CURLUPART_HOST).value_or(""));
    if (auto p = part(u.get(), CURLUPART_PORT)) {
        try {
            const unsigned long n = std::stoul(*p);
            if (n > 65535) return std::unexpected(std::string("Port number was not a decimal number between 0 and 65535"));
            out.port = static_cast<std::uint16_t>(n);
        } catch (...) {
            return std::unexpected(std::string("Port number was not a decimal number between 0 and 65535"));
        }
    }
    out.path = part(u.get(), CURLUPART_PATH).value_or("/");
    out.query = part(u.get(), CURLUPART_QUERY);
    return out;
}

std::string origin_text(const Url& u) {
    if (!special(u.scheme) || u.scheme == "file" || u.host.empty()) return "null";
    std::string out = u.scheme + "://" + u.host;
    if (u.port && u.port != default_port(u.scheme)) out += ":" + std::to_string(*u.port);
    return out;
}

bool same_server(std::string_view a, std::string_view b) {
    auto ka = parse_url(common::trim_unicode_space(a));
    auto kb = parse_url(common::trim_unicode_space(b));
    if (!ka || !kb) return false;
    auto port = [](const Url& u) { return u.port ? u.port : default_port(u.scheme); };
    return ka->scheme == kb->scheme && ka->host == kb->host && port(*ka) == port(*kb) &&
           without_trailing_slashes(ka->path) == without_trailing_slashes(kb->path) &&
           ka->query.value_or("") == kb->query.value_or("");
}

std::optional<std::string> origin_key(std::string_view address) {
    auto u = parse_url(common::trim_unicode_space(address));
    if (!u) return std::nullopt;
    return common::ascii_lower(origin_text(*u));
}

bool https_or_loopback(std::string_view address) { return http::allowed_address(address); }

std::vector<std::string> well_known(const Url& url, std::string_view name) {
    const std::string origin = origin_text(url);
    const std::string path = without_trailing_slashes(url.path);
    std::vector<std::string> out;
    if (!path.empty()) out.push_back(origin + "/.well-known/" + std::string(name) + path);
    out.push_back(origin + "/.well-known/" + std::string(name));
    return out;
}

bool resource_names_server(std::string_view resource, std::string_view server) {
    if (same_server(resource, server)) return true;
    auto r = parse_url(common::trim_unicode_space(resource));
    auto s = parse_url(common::trim_unicode_space(server));
    if (!r || !s || r->query) return false;
    if (origin_text(*r) == "null" || origin_text(*r) != origin_text(*s)) return false;
    const std::string rp = without_trailing_slashes(r->path);
    const std::string sp = without_trailing_slashes(s->path);
    return sp.starts_with(rp) && (sp.size() == rp.size() || sp[rp.size()] == '/');
}

}  // namespace quorvy::mcp_client::oauth
