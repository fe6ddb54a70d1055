#include "fs_guard/path_text.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace quorvy::fs_guard {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Walks the bytes as UTF-8; invalid() is called once per maximal invalid
// subpart, valid() with each well-formed run. Returns false when anything was invalid.
template <class Valid, class Invalid>
bool decode_utf8(std::string_view s, Valid valid, Invalid invalid) {
    bool clean = true;
    std::size_t i = 0, n = s.size(), run = 0;
    auto flush = [&](std::size_t end) {
        if (end > run) valid(s.substr(run, end - run));
    };
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int need = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        std::size_t j = i + 1;
        bool ok = need > 0;
        for (int k = 0; ok && k < need; ++k) {
            if (j >= n) { ok = false; break; }
            auto b = static_cast<unsigned char>(s[j]);
            if (b < lo || b > hi) { ok = false; break; }
            lo = 0x80, hi = 0xBF;
            ++j;
        }
        if (ok) {
            i = j;
            continue;
        }
        clean = false;
        flush(i);
        invalid();
        i = j;
        run = j;
    }
    flush(n);
    return clean;
}
}  // namespace

std::string lossy_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_utf8(bytes, [&](std::string_view run) { out.append(run); }, [&] { out.append(kReplacement); });
    return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_text(path.native()); }

bool is_valid_utf8(std::string_view bytes) {
    return decode_utf8(bytes, [](std::string_view) {}, [] {});
}

namespace {
std::string lower_text(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Raw components: "/" first for an absolute path, then the names between
// separators, with empty and "." names dropped.
std::vector<std::string_view> raw_components(std::string_view s) {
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
        out.push_back(lower ? lower_text(text) : std::move(text));
    }
    return out;
}

std::optional<std::string> file_name_of(const std::filesystem::path& path) {
    auto parts = raw_components(path.native());
    if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
    return std::string(parts.back());
}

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
