#pragma once
// The request record the front end sends with `send_http_request`, with its
// sub-records. JSON keys are snake_case; unknown keys are ignored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/local_path.hpp"

namespace quorvy::http_request {

using Json = nlohmann::ordered_json;

struct MultipartPart {
    std::string name;
    std::optional<std::string> text;
    std::optional<common::LocalPath> file_path;
    std::optional<std::string> file_bytes;  // base64, standard alphabet
    std::optional<std::string> file_name;
};

struct ProxyConfig {
    bool enabled = false;
    std::string proxy_type;  // http, https, socks5, socks5h or system
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> no_proxy;
};

struct CertificateConfig {
    std::string domain;
    std::string cert_type;  // pem or pfx
    common::LocalPath cert_path;
    std::optional<common::LocalPath> key_path;
    std::optional<std::string> passphrase;
};

struct TlsConfig {
    bool verify_ssl = true;
    std::vector<common::LocalPath> ca_certs;
    std::vector<CertificateConfig> client_certs;
};

struct HttpRequest {
    std::string method;
    std::string url;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    std::optional<std::vector<MultipartPart>> multipart;
    std::optional<ProxyConfig> proxy;
    std::optional<TlsConfig> tls;
    std::optional<std::uint64_t> timeout_secs;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> stream_id;
    std::optional<bool> follow_redirects;
    std::optional<std::string> http_version;
    std::optional<std::uint64_t> max_response_bytes;

    // All four request preferences are present: only then may verification be off.
    bool gives_all_preferences() const {
        return http_version && follow_redirects && timeout_ms && max_response_bytes;
    }
};

// The host name of a URL (ASCII lower case), empty when it does not parse or has none.
std::string target_host(const std::string& url);

}  // namespace quorvy::http_request

namespace quorvy::common {

template <>
struct FromJson<http_request::MultipartPart> {
    static constexpr std::string_view expecting = "struct MultipartPart";
    static Result<http_request::MultipartPart> read(const http_request::Json& v);
};
template <>
struct FromJson<http_request::ProxyConfig> {
    static constexpr std::string_view expecting = "struct ProxyConfig";
    static Result<http_request::ProxyConfig> read(const http_request::Json& v);
};
template <>
struct FromJson<http_request::CertificateConfig> {
    static constexpr std::string_view expecting = "struct CertificateConfig";
    static Result<http_request::CertificateConfig> read(const http_request::Json& v);
};
template <>
struct FromJson<http_request::TlsConfig> {
    static constexpr std::string_view expecting = "struct TlsConfig";
    static Result<http_request::TlsConfig> read(const http_request::Json& v);
};
template <>
struct FromJson<http_request::HttpRequest> {
    static constexpr std::string_view expecting = "struct HttpRequest";
    static Result<http_request::HttpRequest> read(const http_request::Json& v);
};

}  // namespace quorvy::common
