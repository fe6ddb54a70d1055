/*
 * Fills the request structs from JSON and extracts the host name of a URL. The readers share one
 * pattern: refuse a value that is not an object, build a record with its default values, let
 * read_fields fill it, and return either the whole record or the error. HttpRequest holds the
 * other records as optional members, so a request is read from the outside in.
 */
#include "http_client/request_record.hpp"

#include <curl/curl.h>

#include "common/text.hpp"

namespace quorvy::common {

namespace hr = http_request;

// file_bytes stays base64 text here, and text, file_path and file_bytes may all be set at once:
// this reader does not choose between them.
Result<hr::MultipartPart> FromJson<hr::MultipartPart>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::MultipartPart p;
    if (auto ok = read_fields(v,
                              field_into("name", p.name),
                              field_into("text", p.text),
                              field_into("file_path", p.file_path),
                              field_into("file_bytes", p.file_bytes),
                              field_into("file_name", p.file_name)); !ok)
        return std::unexpected(ok.error());
    return p;
}

// proxy_type is taken as plain text, so an unknown kind is not refused at this point.
Result<hr::ProxyConfig> FromJson<hr::ProxyConfig>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::ProxyConfig p;
    if (auto ok = read_fields(v,
                              field_into("enabled", p.enabled),
                              field_into("proxy_type", p.proxy_type),
                              field_into("host", p.host),
                              field_into("port", p.port),
                              field_into("username", p.username),
                              field_into("password", p.password),
                              field_into("no_proxy", p.no_proxy)); !ok)
        return std::unexpected(ok.error());
    return p;
}

// cert_type is not checked here either; apply_tls_config refuses an unknown one, and only for an
// entry whose domain matches the target host.
Result<hr::CertificateConfig> FromJson<hr::CertificateConfig>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::CertificateConfig c;
    if (auto ok = read_fields(v,
                              field_into("domain", c.domain),
                              field_into("cert_type", c.cert_type),
                              field_into("cert_path", c.cert_path),
                              field_into("key_path", c.key_path),
                              field_into("passphrase", c.passphrase)); !ok)
        return std::unexpected(ok.error());
    return c;
}

Result<hr::TlsConfig> FromJson<hr::TlsConfig>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::TlsConfig t;
    // The record starts with verify_ssl true, so verification is off only when the JSON says so.
    if (auto ok = read_fields(v,
                              field_into("verify_ssl", t.verify_ssl),
                              field_into("ca_certs", t.ca_certs),
                              field_into("client_certs", t.client_certs)); !ok)
        return std::unexpected(ok.error());
    return t;
}

// timeout_secs and timeout_ms are kept as separate optionals, with neither converted nor
// preferred, and gives_all_preferences looks at timeout_ms alone.
Result<hr::HttpRequest> FromJson<hr::HttpRequest>::read(const hr::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    hr::HttpRequest r;
    if (auto ok = read_fields(v,
                              field_into("method", r.method),
                              field_into("url", r.url),
                              field_into("headers", r.headers),
                              field_into("body", r.body),
                              field_into("multipart", r.multipart),
                              field_into("proxy", r.proxy),
                              field_into("tls", r.tls),
                              field_into("timeout_secs", r.timeout_secs),
                              field_into("timeout_ms", r.timeout_ms),
                              field_into("stream_id", r.stream_id),
                              field_into("follow_redirects", r.follow_redirects),
                              field_into("http_version", r.http_version),
                              field_into("max_response_bytes", r.max_response_bytes)); !ok)
        return std::unexpected(ok.error());
    return r;
}

}  // namespace quorvy::common

namespace quorvy::http_request {

std::string target_host(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string host;
    // The flag lets schemes libcurl does not support parse too. A scheme is still required:
    // "example.com/x" fails and gives an empty host.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = h;
            curl_free(h);
        }
    }
    curl_url_cleanup(u);
    return common::ascii_lower(host);
}

}  // namespace quorvy::http_request
