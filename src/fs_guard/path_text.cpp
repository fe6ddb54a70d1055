/*
 * Splits paths on their raw bytes first and turns the pieces into text only afterwards, so invalid
 * UTF-8 never changes where a name begins or ends. The component list and the file name come from
 * the same splitter and so agree on what is dropped; extension and stem work on one name that the
 * caller has already isolated.
 */
#include "fs_guard/path_text.hpp"

#include "common/text.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace quorvy::fs_guard {


std::string lossy_text(std::string_view bytes) { return common::utf8_lossy(bytes); }

std::string path_text(const std::filesystem::path& path) { return lossy_text(path.native()); }

bool is_valid_utf8(std::string_view bytes) { return common::is_valid_utf8(bytes); }

namespace {
// The root locale keeps the mapping independent of the user's language settings, such as the
// Turkish rules for I.
std::string lower_text(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Raw components: "/" first for an absolute path, then the names between
// separators, with empty and "." names dropped.
std::vector<std::string_view> raw_components(std::string_view s) {
    // The views point into s, so the path must outlive the list. "/a//./b/" gives "/", "a", "b".
    std::vector<std::string_view> out;
    if (!s.empty() && s.front() == '/') out.push_back("/");
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        auto part = s.substr(i, j - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = j + 1;
    }
    return out;
}
}  // namespace

std::vector<std::string> component_strings(const std::filesystem::path& path, bool lower) {
    std::vector<std::string> out;
    for (auto part : raw_components(path.native())) {
        auto text = lossy_text(part);
        // Names that differ only in invalid bytes can come out as equal text here.
        out.push_back(lower ? lower_text(text) : std::move(text));
    }
    return out;
}

// Keeps the raw bytes, unlike component_strings, so the name can be joined to a folder again.
// "a/b/" and "a/b/." both give "b".
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
    auto parts = raw_components(path.native());
    if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

// "a.tar.gz" gives "gz"; "a." gives an empty extension, which is not the same as none.
std::optional<std::string> extension_of(std::string_view file_name) {
    if (file_name == "..") return std::nullopt;
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(file_name.substr(dot + 1));
}

std::string stem_of(std::string_view file_name) {
    if (!extension_of(file_name)) return std::string(file_name);
    return std::string(file_name.substr(0, file_name.rfind('.')));
}

}  // namespace quorvy::fs_guard
