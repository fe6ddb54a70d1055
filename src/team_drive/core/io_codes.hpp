#pragma once
// Local I/O errors as the drive carries them, and the one mapping from them
// to the problem codes the drive reports per file.
#include <string>
#include <string_view>
#include <system_error>

namespace quorvy::team_drive::io_codes {

// An operating-system error (errno in the generic category), with a text of
// its own for the errors the drive makes itself.
struct IoError {
    std::error_code code;
    std::string text;  // empty: the system's description of `code`

    static IoError from_errno(int err) { return {std::error_code(err, std::generic_category()), {}}; }
    static IoError made(int err, std::string text) { return {std::error_code(err, std::generic_category()), std::move(text)}; }
    std::string message() const;
};

inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kLockedOrDenied = "locked_or_denied";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kReadOnlyVolume = "read_only_volume";
inline constexpr std::string_view kDiskFull = "disk_full";
inline constexpr std::string_view kIo = "io";

std::string_view io_code(const std::error_code& code);
inline std::string_view io_code(const IoError& e) { return io_code(e.code); }

// The short description of an error's kind, as scan failures quote it
// ("permission denied").
std::string kind_description(const std::error_code& code);

}  // namespace quorvy::team_drive::io_codes
