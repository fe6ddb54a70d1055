/*
 * Turns a URL path into a stored front-end asset by trying a short list of keys in order, and
 * labels the result with a type chosen from the matched key's extension.
 */
#include <array>

#include "common/text.hpp"
#include "framework/context.hpp"

namespace quorvy::framework {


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
    // The extension keeps its dot and is compared by exact case: "a.png" gives ".png" and
    // image/png, while "a.PNG" falls through to the general type.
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
    // Decoded after the query is cut, so an encoded ? stays in the name.
    std::string path = common::utf8_lossy(common::percent_decode(p));
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    // "/docs/" becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html", so an unknown path gets the main page.
    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                "/index.html"};
    for (const auto& key : candidates) {
        if (auto body = assets.get(key)) {
            AssetAnswer a;
            a.key = key;
            a.body = std::move(*body);
            // Typed by the key that matched, so "/docs" found as "/docs.html" is HTML.
            a.mime = mime_for(key);
            a.html = key.ends_with(".html");
            return a;
        }
    }
    return std::nullopt;
}

}  // namespace quorvy::framework
