#pragma once
// A file or folder name that comes from outside: a command argument at any
// depth of its record, a picked file, a folder the user chose. It reads as the
// JSON string it is, with the string reader's error texts, and is used where a
// std::string is; the command table (and the path race table) find every one
// by its type. The name is checked where it is used, through fs_guard.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_read.hpp"

namespace quorvy::common {

struct LocalPath : std::string {
    using std::string::string;
    LocalPath() = default;
    LocalPath(std::string text) : std::string(std::move(text)) {}
    const std::string& str() const { return *this; }
    // Where a std::filesystem::path is taken; path does not take a class derived from std::string.
    operator std::filesystem::path() const { return std::filesystem::path(str()); }
};

template <>
struct FromJson<LocalPath> : TextReader<LocalPath> {
    static constexpr std::string_view expecting = "a local path";
};

}  // namespace quorvy::common
