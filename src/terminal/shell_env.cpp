/*
 * Offers a UTF-8 LANG pair when none of three locale variables holds usable text.
 */
#include <cstdlib>

#include "common/text.hpp"
#include "terminal/terminal.hpp"

namespace quorvy::terminal::shell_env {

std::optional<std::pair<std::string, std::string>> locale_fallback() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !common::is_valid_utf8(value)) continue;
        const std::string_view v(value);
        // One non-blank value settles it: LANG=C yields no pair, while a lone space moves on to
        // the next name.
        if (v.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) return std::nullopt;
    }
    return std::pair<std::string, std::string>{"LANG", "en_US.UTF-8"};
}

}  // namespace quorvy::terminal::shell_env
