#pragma once
// The answer of `send_http_request` and the text/binary rule for bodies.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvy::http_request {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kInlineBodyLimit = 4'194'304;

struct HttpResponse {
    std::uint16_t status = 0;
    std::string status_text;
    std::map<std::string, std::string> headers;
    std::string data;
    std::uint64_t time = 0;
    std::uint64_t size = 0;
    std::optional<std::string> temp_file;
    std::optional<std::string> data_base64;
    bool temp_file_binary = false;
    bool streaming = false;
};

Json to_json(const HttpResponse& response);

// The standard reason phrase of a status code, or "Unknown".
std::string status_text(std::uint16_t status);

bool is_binary_body(std::string_view content_type, std::string_view body);
// The part of that rule the content type decides alone.
bool binary_media_type(std::string_view content_type);

// The bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace quorvy::http_request
