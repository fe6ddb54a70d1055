#include "ai_key_ref/ai_key_ref.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/json.hpp"
#include "common/text.hpp"

namespace quorvy::ai_key_ref {

namespace {

using common::json::Json;

constexpr std::pair<std::string_view, std::string_view> kProviders[] = {
    {"openai", "api.openai.com"},
    {"anthropic", "api.anthropic.com"},
    {"gemini", "generativelanguage.googleapis.com"},
    {"openrouter", "openrouter.ai"},
    {"xai", "api.x.ai"},
    {"deepseek", "api.deepseek.com"},
    {"zai", "api.z.ai"},
};

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::string> port;  // explicit port only
    std::string effective_port;
    std::string path;
    bool has_credentials = false;
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) {
        curl_free(out);
        return std::nullopt;
    }
    std::string s(out);
    curl_free(out);
    return s;
}

std::optional<ParsedUrl> parse(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    ParsedUrl p;
    p.scheme = common::ascii_lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
    p.host = part(u.get(), CURLUPART_HOST);
    if (p.host) {
        *p.host = common::ascii_lower(*p.host);
        if (p.host->empty()) p.host.reset();
    }
    p.port = part(u.get(), CURLUPART_PORT);
    // A port equal to the scheme's default counts as none.
    if (p.port) {
        auto def = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
        std::unique_ptr<CURLU, UrlFree> bare(curl_url_dup(u.get()));
        curl_url_set(bare.get(), CURLUPART_PORT, nullptr, 0);
        auto scheme_default = part(bare.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (scheme_default && *scheme_default == *p.port) p.port.reset();
        p.effective_port = def.value_or("");
    } else {
        p.effective_port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    }
    p.path = part(u.get(), CURLUPART_PATH).value_or("");
    p.has_credentials = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
    return p;
}

bool loopback_host(const std::optional<std::string>& host) {
    if (!host) return false;
    return *host == "127.0.0.1" || *host == "[::1]" || *host == "::1" || *host == "localhost";
}

std::expected<void, std::string> wrong_host() { return std::unexpected(std::string(kWrongHost)); }

std::expected<void, std::string> check_custom(const ParsedUrl& url, const std::optional<std::string>& base_url) {
    if (!base_url) return wrong_host();
    auto base = parse(common::trim(*base_url));
    if (!base) return wrong_host();
    if (!(url.scheme == "https" || (url.scheme == "http" && loopback_host(url.host)))) return wrong_host();
    if (!url.host || url.scheme != base->scheme || url.host != base->host) return wrong_host();
    if (url.effective_port != base->effective_port) return wrong_host();
    if (url.has_credentials || base->has_credentials) return wrong_host();
    std::string_view prefix = base->path;
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.empty() || url.path == prefix) return {};
    if (url.path.size() > prefix.size() && url.path.starts_with(prefix) && url.path[prefix.size()] == '/') return {};
    return wrong_host();
}

}  // namespace

std::optional<std::string_view> provider_host(std::string_view provider) {
    for (const auto& [key, host] : kProviders)
        if (key == provider) return host;
    return std::nullopt;
}

bool is_custom_provider(std::string_view provider) {
    if (!provider.starts_with("custom")) return false;
    const auto rest = provider.substr(6);
    if (rest.size() < 8 || rest.size() > 24) return false;
    for (char c : rest)
        if (!lower_letter(c)) return false;
    return true;
}

bool is_loopback(std::string_view url) {
    auto p = parse(url);
    return p && loopback_host(p->host);
}

std::expected<void, std::string> check_target(std::string_view url, std::string_view provider,
                                              const std::optional<std::string>& base_url) {
    if (auto host = provider_host(provider)) {
        auto p = parse(url);
        if (!p || p->scheme != "https" || p->host != *host || p->port) return wrong_host();
        return {};
    }
    if (!is_custom_provider(provider)) return std::unexpected(std::string(kUnknownProvider));
    auto p = parse(url);
    if (!p) return wrong_host();
    return check_custom(*p, base_url);
}

bool has_placeholder(const Headers& headers) {
    for (const auto& [name, value] : headers)
        if (value.find(kPrefix) != std::string::npos) return true;
    return false;
}

std::expected<std::vector<Placeholder>, std::string> placeholders(std::string_view url, const Headers& headers) {
    std::vector<Placeholder> found;
    for (const auto& [name, value] : headers) {
        std::size_t at = 0;
        while ((at = value.find(kPrefix, at)) != std::string::npos) {
            std::size_t end = at + kPrefix.size();
            while (end < value.size() && lower_letter(value[end])) ++end;
            const std::string provider = value.substr(at + kPrefix.size(), end - at - kPrefix.size());
            if (provider_host(provider)) {
                if (auto ok = check_target(url, provider, std::nullopt); !ok) return std::unexpected(ok.error());
            } else if (!is_custom_provider(provider)) {
                return std::unexpected(std::string(kUnknownProvider));
            }
            std::string text = value.substr(at, end - at);
            bool listed = false;
            for (const auto& p : found) listed = listed || p.text == text;
            if (!listed) found.push_back({std::move(text), provider});
            at = end;
        }
    }
    return found;
}

void substitute(Headers& headers, const Substitutions& subs) {
    // The same left-to-right reading as the search, so a placeholder's letters
    // never count as part of another one.
    for (auto& [name, value] : headers) {
        std::string out;
        std::size_t from = 0, at = 0;
        while ((at = value.find(kPrefix, at)) != std::string::npos) {
            std::size_t end = at + kPrefix.size();
            while (end < value.size() && lower_letter(value[end])) ++end;
            const std::string_view text = std::string_view(value).substr(at, end - at);
            auto sub = std::find_if(subs.begin(), subs.end(), [&](const auto& s) { return s.first == text; });
            if (sub != subs.end()) {
                out.append(value, from, at - from);
                out.append(sub->second.view());
                from = end;
            }
            at = end;
        }
        if (from == 0) continue;
        out.append(value, from, std::string::npos);
        value = std::move(out);
    }
}

std::string without_credentials(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    const std::string text(url);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return text;
    if (!part(u.get(), CURLUPART_USER) && !part(u.get(), CURLUPART_PASSWORD)) return text;
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    return part(u.get(), CURLUPART_URL).value_or(text);
}

bool carries_credential(const Headers& headers) {
    for (const auto& [name, value] : headers)
        if (common::ascii_iequals(name, "authorization") || common::ascii_iequals(name, "x-api-key")) return true;
    return false;
}

bool carries_api_key_header(const Headers& headers) {
    for (const auto& [name, value] : headers)
        if (common::ascii_iequals(name, "x-api-key")) return true;
    return false;
}

http_request::RedirectRule KeyTargets::redirect_policy() const {
    return [targets = targets](std::size_t urls_requested, const std::string& next) {
        using Kind = http_request::RedirectDecision::Kind;
        if (urls_requested >= http_request::kMaxRequestedUrls)
            return http_request::RedirectDecision{Kind::Fail, "too many redirects"};
        for (const auto& [provider, base] : targets)
            if (!check_target(next, provider, base)) return http_request::RedirectDecision{Kind::Stop, {}};
        return http_request::RedirectDecision{Kind::Follow, {}};
    };
}

}  // namespace quorvy::ai_key_ref
