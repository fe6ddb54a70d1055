#pragma once
// The id by which a command names a folder the application keeps (a code
// root, "wt:<chat id>", a team drive): looked up among the stored roots and
// opened as the stored root is, never taken as a path. It reads as the JSON
// string it is, with the string reader's error texts; the path race table
// finds every one by its type.
#include <string>
#include <string_view>
#include <utility>

#include "common/json_read.hpp"

namespace quorvy::common {

struct RootId : std::string {
    using std::string::string;
    RootId() = default;
    RootId(std::string text) : std::string(std::move(text)) {}
    const std::string& str() const { return *this; }
};

template <>
struct FromJson<RootId> {
    static constexpr std::string_view expecting = "a stored root id";
    static Result<RootId> read(const Json& v) {
        auto text = FromJson<std::string>::read(v);
        if (!text) return std::unexpected(std::move(text.error()));
        return RootId(std::move(*text));
    }
};

}  // namespace quorvy::common
