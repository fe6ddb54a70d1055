#pragma once
// Every JSON or settings file is written through here: a temporary file beside
// the target, flushed, then renamed over it, so readers never see half a file.
// The temporary file is created exclusively with its final mode and never
// through a link; the folder is flushed after the rename so the swap is durable.
// Its name is unique to the call unless the caller names it: a file with a
// single writer may have a fixed name, whose leftover of a run cut short is
// removed (a link as a link) before the new one is created.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvy::common {

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              unsigned mode = 0600, const std::filesystem::path& temp = {});

// The step between the flushed temporary file and the swap (common::step).
inline constexpr std::string_view kStepAtomicFlushed = "atomic-write.flushed";

// The same, telling which step failed, for callers with texts of their own.
struct AtomicWriteError {
    enum class Step { Create, Write, Rename };
    Step step;
    std::string system_text;  // strerror of the failing call
    std::string text;         // what write_atomic reports
};
std::expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& target,
                                                         std::string_view bytes, unsigned mode = 0600,
                                                         const std::filesystem::path& temp = {});

}  // namespace quorvy::common
