#pragma once
// A file or folder name that is computed on as text and never opened: joined,
// split, normalised or matched, and answered as text. It reads as the JSON
// string it is, with the string reader's error texts, and is used where a
// std::string is; a name that is opened is a common::LocalPath instead.
#include <filesystem>
#include <string>
#include <utility>

#include "common/json_read.hpp"

namespace quorvy::common {

struct PathText : std::string {
    using std::string::string;
    PathText() = default;
    PathText(std::string text) : std::string(std::move(text)) {}
    const std::string& str() const { return *this; }
    // Where a std::filesystem::path is taken; path does not take a class derived from std::string.
    operator std::filesystem::path() const { return std::filesystem::path(str()); }
};

template <>
struct FromJson<PathText> : TextReader<PathText> {
    static constexpr std::string_view expecting = "a path as text";
};

}  // namespace quorvy::common
