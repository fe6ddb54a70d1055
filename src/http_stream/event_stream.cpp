#include "http_stream/http_stream.hpp"

namespace quorvy::http_stream {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool is_event_stream(std::string_view value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    constexpr std::string_view kType = "text/event-stream";
    if (value.size() != kType.size()) return false;
    for (std::size_t i = 0; i < kType.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kType[i]) return false;
    }
    return true;
}

}  // namespace quorvy::http_stream
