#include <array>

#include "framework/context.hpp"

namespace quorvy::framework {

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char c = b(i);
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
        else if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        else { out += kReplacement; ++i; continue; }
        size_t j = i + 1;
        size_t got = 0;
        while (got < need && j < s.size()) {
            unsigned char n = b(j);
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (n < l || n > h) break;
            ++j;
            ++got;
        }
        if (got == need) out.append(s.substr(i, j - i));
        else out += kReplacement;
        i = j;
    }
    return out;
}
}  // namespace

std::string mime_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
        {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"}, {".json", "application/json"}, {".map", "application/json"},
        {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
        {".ttf", "font/ttf"}, {".txt", "text/plain"}, {".mp3", "audio/mpeg"},
        {".avi", "video/x-msvideo"}, {".mp4", "video/mp4"}, {".wasm", "application/wasm"},
        {".jsx", "text/javascript"},
    }};
    auto dot = key.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = key.substr(dot);
        for (auto [e, t] : kTypes)
            if (e == ext) return std::string(t);
    }
    return "application/octet-stream";
}

std::optional<AssetAnswer> resolve_asset(const AssetSource& assets, std::string_view url_path) {
    // Query and fragment are not part of the path.
    if (auto q = url_path.find_first_of("?#"); q != std::string_view::npos) url_path = url_path.substr(0, q);
    std::string_view p = url_path;
    if (p.ends_with('/')) p.remove_suffix(1);
    std::string path = utf8_lossy(percent_decode(p));
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                "/index.html"};
    for (const auto& key : candidates) {
        if (auto body = assets.get(key)) {
            AssetAnswer a;
            a.key = key;
            a.body = std::move(*body);
            a.mime = mime_for(key);
            a.html = key.ends_with(".html");
            return a;
        }
    }
    return std::nullopt;
}

}  // namespace quorvy::framework
