#include "http_request/client/request_record.hpp"

#include <curl/curl.h>

namespace quorvy::common {

namespace hr = http_request;

#define QUORVY_FIELD(out, T, name)                              \
    do {                                                        \
        auto r_ = read_field<T>(v, #name);                      \
        if (!r_) return std::unexpected(std::move(r_.error())); \
        (out).name = std::move(*r_);                            \
    } while (0)

Result<hr::MultipartPart> FromJson<hr::MultipartPart>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::MultipartPart p;
    QUORVY_FIELD(p, std::string, name);
    QUORVY_FIELD(p, std::optional<std::string>, text);
    QUORVY_FIELD(p, std::optional<std::string>, file_path);
    QUORVY_FIELD(p, std::optional<std::string>, file_bytes);
    QUORVY_FIELD(p, std::optional<std::string>, file_name);
    return p;
}

Result<hr::ProxyConfig> FromJson<hr::ProxyConfig>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::ProxyConfig p;
    QUORVY_FIELD(p, bool, enabled);
    QUORVY_FIELD(p, std::string, proxy_type);
    QUORVY_FIELD(p, std::string, host);
    QUORVY_FIELD(p, std::uint16_t, port);
    QUORVY_FIELD(p, std::optional<std::string>, username);
    QUORVY_FIELD(p, std::optional<std::string>, password);
    QUORVY_FIELD(p, std::optional<std::string>, no_proxy);
    return p;
}

Result<hr::CertificateConfig> FromJson<hr::CertificateConfig>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::CertificateConfig c;
    QUORVY_FIELD(c, std::string, domain);
    QUORVY_FIELD(c, std::string, cert_type);
    QUORVY_FIELD(c, std::string, cert_path);
    QUORVY_FIELD(c, std::optional<std::string>, key_path);
    QUORVY_FIELD(c, std::optional<std::string>, passphrase);
    return c;
}

Result<hr::TlsConfig> FromJson<hr::TlsConfig>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::TlsConfig t;
    QUORVY_FIELD(t, bool, verify_ssl);
    QUORVY_FIELD(t, std::vector<std::string>, ca_certs);
    QUORVY_FIELD(t, std::vector<hr::CertificateConfig>, client_certs);
    return t;
}

Result<hr::HttpRequest> FromJson<hr::HttpRequest>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::HttpRequest r;
    QUORVY_FIELD(r, std::string, method);
    QUORVY_FIELD(r, std::string, url);
    using Headers = std::map<std::string, std::string>;
    QUORVY_FIELD(r, Headers, headers);
    QUORVY_FIELD(r, std::optional<std::string>, body);
    QUORVY_FIELD(r, std::optional<std::vector<hr::MultipartPart>>, multipart);
    QUORVY_FIELD(r, std::optional<hr::ProxyConfig>, proxy);
    QUORVY_FIELD(r, std::optional<hr::TlsConfig>, tls);
    QUORVY_FIELD(r, std::optional<std::uint64_t>, timeout_secs);
    QUORVY_FIELD(r, std::optional<std::uint64_t>, timeout_ms);
    QUORVY_FIELD(r, std::optional<std::string>, stream_id);
    QUORVY_FIELD(r, std::optional<bool>, follow_redirects);
    QUORVY_FIELD(r, std::optional<std::string>, http_version);
    QUORVY_FIELD(r, std::optional<std::uint64_t>, max_response_bytes);
    return r;
}

#undef QUORVY_FIELD

}  // namespace quorvy::common

namespace quorvy::http_request {

std::string target_host(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string host;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = h;
            curl_free(h);
        }
    }
    curl_url_cleanup(u);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return host;
}

}  // namespace quorvy::http_request
