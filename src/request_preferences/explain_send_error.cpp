#include "request_preferences/request_preferences.hpp"

#include <array>

namespace quorvy::request_preferences {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr std::array<std::string_view, 7> kMarkers = {
    "application protocol", "no_application_protocol", "alpn", "http2", "goaway", "frame", "protocol error",
};

}  // namespace

std::string explain_send_error(const http_request::SendError& error, const std::optional<std::string>& http_version) {
    if (http_version != "2") return error.message;
    std::string search = lower(error.message);
    for (const auto& cause : error.causes) {
        search += ' ';
        search += lower(cause);
    }
    for (auto marker : kMarkers)
        if (search.find(marker) != std::string::npos) {
            std::string out = "http2_not_negotiated: ";
            out += error.message;
            return out;
        }
    return error.message;
}

std::string response_too_large(std::uint64_t limit) { return "response_too_large:" + std::to_string(limit); }

}  // namespace quorvy::request_preferences
