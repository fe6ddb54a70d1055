/*
 * Walks a dotted path through nested JSON objects and converts what it finds, turning each
 * mismatch into an absent value, false or an empty list. The typed readers all go through at, so
 * they share its rule that every step before the last must be an object.
 */
#include "git_link_card/jv.hpp"

#include <limits>

namespace quorvy::git_link_card::jv {

// The result points into v and is valid only while v lives unchanged. For "head.sha" the loop
// looks up "head", then "sha"; array indexes are not supported, and keys containing a dot cannot
// be reached.
const Json* at(const Json& v, std::string_view path) {
    const Json* cur = &v;
    for (std::size_t start = 0;;) {
        auto dot = path.find('.', start);
        std::string_view key = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        if (dot == std::string_view::npos) return cur;
        start = dot + 1;
    }
}

std::optional<std::string> s(const Json& v, std::string_view path) {
    const Json* f = at(v, path);
    if (!f || !f->is_string() || f->get_ref<const std::string&>().empty()) return std::nullopt;
    return f->get<std::string>();
}

std::optional<std::uint64_t> n(const Json& v, std::string_view path) {
    const Json* f = at(v, path);
    if (!f) return std::nullopt;
    if (f->is_number_unsigned()) return f->get<std::uint64_t>();
    if (f->is_number_integer()) {
        auto i = f->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    if (!f->is_string()) return std::nullopt;
    std::string_view text = f->get_ref<const std::string&>();
    while (text.ends_with('+')) text.remove_suffix(1);
    // Trailing pluses are already gone, so "1000+" is now "1000" and a lone "+" is empty and
    // refused below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit 5 still fits the 64-bit maximum, while 6 is refused.
        if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        out = out * 10 + d;
    }
    return out;
}

bool b(const Json& v, std::string_view path) {
    const Json* f = at(v, path);
    return f && f->is_boolean() && f->get<bool>();
}

std::vector<Json> arr(const Json& v, std::string_view path) {
    const Json* f = at(v, path);
    if (!f || !f->is_array()) return {};
    return std::vector<Json>(f->begin(), f->end());
}

}  // namespace quorvy::git_link_card::jv
