#include "bin/quorvy_mcp_bridge/http_client.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

#include <cerrno>

#include <iconv.h>

namespace quorvy_mcp_bridge {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The charset parameter of a content type, lower case, without quotes.
std::string charset_of(const std::string& content_type) {
    const std::string t = lower(content_type);
    std::size_t at = 0;
    while ((at = t.find(';', at)) != std::string::npos) {
        ++at;
        std::size_t begin = t.find_first_not_of(" \t", at);
        if (begin == std::string::npos) break;
        if (t.compare(begin, 8, "charset=") != 0) continue;
        begin += 8;
        std::size_t end = t.find(';', begin);
        std::string value = t.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

} // namespace

std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type) {
    const std::string charset = content_type ? charset_of(*content_type) : std::string();
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::lossy_utf8(bytes);
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return text::lossy_utf8(bytes);
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // An undecodable byte, or a sequence cut short at the end.
        out.append("\xEF\xBF\xBD");
        if (errno == EINVAL) break;
        ++in;
        --in_left;
    }
    ::iconv_close(cd);
    return text::lossy_utf8(out);
}

} // namespace quorvy_mcp_bridge
