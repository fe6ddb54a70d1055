#include "team_drive/core/io_codes.hpp"

#include <cerrno>

namespace quorvy::team_drive::io_codes {

std::string IoError::message() const { return text.empty() ? kind_description(code) : text; }

std::string_view io_code(const std::error_code& code) {
    const int n = code.value();
    const bool os = code.category() == std::generic_category() || code.category() == std::system_category();
    if (os) {
        if (n == ENOSPC || n == EDQUOT) return kDiskFull;
        if (n == EROFS) return kReadOnlyVolume;
    }
    if (code == std::errc::no_such_file_or_directory) return kMissing;
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return kLockedOrDenied;
    if (code == std::errc::file_exists) return kExists;
    if (code == std::errc::read_only_file_system) return kReadOnlyVolume;
    if (code == std::errc::no_space_on_device) return kDiskFull;
    return kIo;
}

std::string kind_description(const std::error_code& code) {
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return "permission denied";
    if (code == std::errc::no_such_file_or_directory) return "entity not found";
    std::string text = code.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace quorvy::team_drive::io_codes
