#include "http_request/http_response.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"

namespace quorvy::http_request {

namespace {

std::string lower_trimmed_media_type(std::string_view content_type) {
    content_type = content_type.substr(0, content_type.find(';'));
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!content_type.empty() && ws(content_type.front())) content_type.remove_prefix(1);
    while (!content_type.empty() && ws(content_type.back())) content_type.remove_suffix(1);
    std::string out(content_type);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr std::array<std::string_view, 12> kBinaryTypes = {
    "application/pdf", "application/zip", "application/gzip", "application/x-gzip",
    "application/wasm", "application/x-tar", "application/x-7z-compressed", "application/x-rar-compressed",
    "application/msword", "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
};

constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
};

}  // namespace

bool valid_utf8(std::string_view bytes) { return common::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return common::utf8_lossy(bytes); }

bool is_binary_body(std::string_view content_type, std::string_view body) {
    const std::string media = lower_trimmed_media_type(content_type);
    if (media.starts_with("image/") && media != "image/svg+xml") return true;
    if (media.starts_with("audio/") || media.starts_with("video/") || media.starts_with("font/")) return true;
    for (auto t : kBinaryTypes)
        if (media == t) return true;
    return !valid_utf8(body);
}

std::string status_text(std::uint16_t status) {
    for (const auto& [code, text] : kReasons)
        if (code == status) return std::string(text);
    return "Unknown";
}

Json to_json(const HttpResponse& r) {
    Json headers = Json::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    Json out = {
        {"status", r.status}, {"status_text", r.status_text}, {"headers", std::move(headers)},
        {"data", r.data},     {"time", r.time},               {"size", r.size},
        {"temp_file", r.temp_file ? Json(*r.temp_file) : Json(nullptr)},
    };
    if (r.data_base64) out["data_base64"] = *r.data_base64;
    if (r.temp_file_binary) out["temp_file_binary"] = true;
    if (r.streaming) out["streaming"] = true;
    return out;
}

}  // namespace quorvy::http_request
