/*
 * Turns a path into display text, trying the WSL form first and the verbatim drive form second.
 */
#include "run_config/run_config.hpp"

#include <string_view>

#include "common/text.hpp"
#include "terminal/wsl_path.hpp"

namespace quorvy::run_config {

namespace {

constexpr std::string_view kVerbatim = "\\\\?\\";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string plain_path(const std::filesystem::path& path) {
    std::string text = common::utf8_lossy(path.string());
    if (auto wsl = terminal::wsl_path::plain(text)) return *wsl;
    const std::string_view rest = std::string_view(text).substr(text.starts_with(kVerbatim) ? kVerbatim.size() : 0);
    // Only a drive path loses the prefix: "\\?\C:\a" gives "C:\a", while "\\?\UNC\host\share"
    // stays whole.
    if (rest.size() < text.size() && rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\')
        return std::string(rest);
    return text;
}

}  // namespace quorvy::run_config
