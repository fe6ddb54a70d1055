#pragma once
// The .gitignore reader of the file index and its byte-wise glob.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::agent_code::gitignore {

struct Rule {
    std::string pattern;  // never empty, without leading and trailing slashes
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path
};

enum class Verdict { NoMatch, Ignored, NotIgnored };

// The rule of one line, or none (empty, comment, only "!", "\" or slashes).
std::optional<Rule> parse_line(std::string_view line);
// The rules of a whole .gitignore text, in file order.
std::vector<Rule> parse(std::string_view text);
// The rules of a .gitignore already opened (non-blocking); empty when it is
// unreadable, not a regular file or not UTF-8. The descriptor is closed.
std::vector<Rule> load_fd(int fd);

// The verdict of the last rule matching a "/"-separated path relative to the
// rules' folder.
Verdict ignored(const std::vector<Rule>& rules, std::string_view rel_path, bool is_dir);

// Whole-text match of the pattern, byte by byte.
bool glob(std::string_view pattern, std::string_view text);

}  // namespace quorvy::agent_code::gitignore
