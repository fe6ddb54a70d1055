#pragma once
// The "drive-preview" URI scheme: a token's file from the preview registry,
// whole up to 256 MiB, or one span of at most 4 MiB for a range request.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "framework/requests.hpp"

namespace quorvy::team_drive::preview_protocol {

inline constexpr std::uint64_t kMaxSpan = 4194304;
inline constexpr std::uint64_t kMaxWhole = 268435456;
// Only the main window's web view may read previews.
inline constexpr std::string_view kPreviewView = "main";

struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The span a "range" value asks of a file of that size (the first range of a
// list, at most 4 MiB long), or none when it is malformed or unsatisfiable.
std::optional<Span> parse_range(std::string_view value, std::uint64_t size);

// Bytes first to last inclusive, fewer when the file ends before.
std::expected<std::string, std::error_code> read_span(std::FILE* file, std::uint64_t first, std::uint64_t last);

framework::SchemeResponse respond(const framework::SchemeRequest& request);

}  // namespace quorvy::team_drive::preview_protocol
