#pragma once
// Every JSON or settings file is written through here: a temporary file beside
// the target, flushed, then renamed over it, so readers never see half a file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvy::common {

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              unsigned mode = 0600);

}  // namespace quorvy::common
