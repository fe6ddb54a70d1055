#include "agent_code/files/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

#include "agent_code/files/beneath.hpp"
#include "agent_code/files/confine.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::preview {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
    {"", "application/octet-stream"},
}};

Answer not_found() { return {}; }

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool host_is_ours(std::string_view host, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    if (!host.ends_with(suffix)) return false;
    const std::string name = common::ascii_lower(host.substr(0, host.size() - suffix.size()));
    return name == "127.0.0.1" || name == "localhost";
}

// Whether the entry at target, beneath the root and through no link, is a folder.
bool is_folder_beneath(const fs_guard::ReadFile& root, const fs::path& target) {
    auto entry = confine::open_beneath(root, target, O_PATH | O_CLOEXEC);
    if (!entry) return false;
    struct stat st {};
    const bool folder = ::fstat(*entry, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(*entry);
    return folder;
}

}  // namespace

std::string_view content_type_of(const fs::path& file) {
    const std::string name = file.filename().native();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) {
        const std::string_view ext = std::string_view(name).substr(dot + 1);
        if (common::is_valid_utf8(ext)) {
            const std::string lower = common::ascii_lower(ext);
            for (const auto& [known, type] : kTypes)
                if (!known.empty() && lower == known) return type;
        }
    }
    return kTypes.back().second;
}

std::string url_path(std::string_view path) {
    std::string_view text = unicode::trim(path);
    while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == '/' || c == '\\') {
            out += '/';
        } else if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Answer handle(Tables& tables, std::uint16_t port, std::string_view method, std::string_view target,
              std::string_view host) {
    if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=UTF-8", "method not allowed", false};
    if (!host_is_ours(host, port)) return not_found();
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/') return not_found();
    target.remove_prefix(1);
    const auto slash = target.find('/');
    const std::string_view token = target.substr(0, slash);
    if (token.empty()) return not_found();
    const std::string rest =
        common::percent_decode(slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1));
    if (!common::is_valid_utf8(rest)) return not_found();
    std::optional<ServedRoot> served;
    {
        auto roots = tables.roots.lock();
        if (!roots) return not_found();
        const auto it = (*roots)->find(std::string(token));
        if (it == (*roots)->end()) return not_found();
        served = it->second;
    }
    // The folder whose URL was given, or nothing: a root swapped since answers 404.
    auto root = served->id ? fs_guard::open_root(fs_guard::StoredRoot{served->path, *served->id}, {})
                           : fs_guard::ReadFile::open(served->path, {});
    if (!root || !root->is_folder()) return not_found();
    auto file = confine::resolve(*root, rest);
    if (!file) return not_found();
    if (is_folder_beneath(*root, *file)) {
        std::string index = rest;
        while (!index.empty() && index.back() == '/') index.pop_back();
        file = confine::resolve(*root, index + "/index.html");
        if (!file) return not_found();
    }
    // Opened beneath the root's descriptor: a link swapped in since the check is refused.
    auto bytes = beneath::read(*root, *file);
    if (!bytes) return not_found();
    return {200, std::string(content_type_of(*file)), std::move(*bytes), true};
}

}  // namespace quorvy::agent_code::preview
