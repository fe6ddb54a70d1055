#pragma once
// Every JSON or settings file is written through here: a temporary file beside
// the target, flushed, then renamed over it, so readers never see half a file.
// The temporary file is created exclusively with its final mode and never
// through a link; the folder is flushed after the rename so the swap is durable.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvy::common {

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              unsigned mode = 0600);

// The same, telling which step failed, for callers with texts of their own.
struct AtomicWriteError {
    enum class Step { Create, Write, Rename };
    Step step;
    std::string system_text;  // strerror of the failing call
    std::string text;         // what write_atomic reports
};
std::expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& target,
                                                         std::string_view bytes, unsigned mode = 0600);

}  // namespace quorvy::common
