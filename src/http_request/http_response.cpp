#include "http_request/http_response.hpp"

#include <array>
#include <utility>

#include "common/http_status.hpp"
#include "common/text.hpp"

namespace quorvy::http_request {

namespace {

std::string lower_trimmed_media_type(std::string_view content_type) {
    return common::ascii_lower(common::trim(content_type.substr(0, content_type.find(';'))));
}

constexpr std::array<std::string_view, 12> kBinaryTypes = {
    "application/pdf", "application/zip", "application/gzip", "application/x-gzip",
    "application/wasm", "application/x-tar", "application/x-7z-compressed", "application/x-rar-compressed",
    "application/msword", "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
};

}  // namespace

bool valid_utf8(std::string_view bytes) { return common::is_valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return common::utf8_lossy(bytes); }

bool binary_media_type(std::string_view content_type) {
    const std::string media = lower_trimmed_media_type(content_type);
    if (media.starts_with("image/") && media != "image/svg+xml") return true;
    if (media.starts_with("audio/") || media.starts_with("video/") || media.starts_with("font/")) return true;
    for (auto t : kBinaryTypes)
        if (media == t) return true;
    return false;
}

bool is_binary_body(std::string_view content_type, std::string_view body) {
    return binary_media_type(content_type) || !valid_utf8(body);
}

std::string status_text(std::uint16_t status) {
    return std::string(common::reason_phrase(status).value_or("Unknown"));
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
