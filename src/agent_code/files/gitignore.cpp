#include "agent_code/files/gitignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"

namespace quorvy::agent_code::gitignore {

namespace {

// Byte-wise matching with recursion only at "*" and "**". Each star takes
// one byte at a time and the outcome of every branch point is remembered, so
// the work stays within pattern length times text length.
class Glob {
public:
    Glob(std::string_view p, std::string_view t) : p_(p), t_(t) {}

    bool match(std::size_t pi, std::size_t ti) {
        while (pi < p_.size()) {
            const char c = p_[pi];
            if (c == '*') {
                if (pi + 1 < p_.size() && p_[pi + 1] == '*') {
                    if (pi + 2 < p_.size() && p_[pi + 2] == '/') {
                        // "**/": the rest here, or again right after the next "/".
                        if (branch(pi + 3, ti)) return true;
                        const std::size_t slash = t_.find('/', ti);
                        return slash != std::string_view::npos && branch(pi, slash + 1);
                    }
                    // "**": nothing more, or one more byte of any kind.
                    return branch(pi + 2, ti) || (ti < t_.size() && branch(pi, ti + 1));
                }
                // "*": nothing more, or one more byte that is not "/".
                return branch(pi + 1, ti) || (ti < t_.size() && t_[ti] != '/' && branch(pi, ti + 1));
            }
            if (c == '?') {
                if (ti >= t_.size() || t_[ti] == '/') return false;
                ++pi, ++ti;
                continue;
            }
            if (c == '[') {
                std::size_t body = pi + 1;
                const bool negate = body < p_.size() && (p_[body] == '!' || p_[body] == '^');
                if (negate) ++body;
                const std::size_t close = p_.find(']', body);
                if (close != std::string_view::npos) {
                    if (ti >= t_.size()) return false;
                    if (in_class(p_.substr(body, close - body), t_[ti]) == negate) return false;
                    pi = close + 1, ++ti;
                    continue;
                }
                // No closing bracket: a literal "[".
            }
            if (ti >= t_.size() || t_[ti] != c) return false;
            ++pi, ++ti;
        }
        return ti == t_.size();
    }

private:
    static bool in_class(std::string_view set, char c) {
        const auto b = static_cast<unsigned char>(c);
        for (std::size_t i = 0; i < set.size();) {
            if (i + 2 < set.size() && set[i + 1] == '-') {
                if (static_cast<unsigned char>(set[i]) <= b && b <= static_cast<unsigned char>(set[i + 2])) return true;
                i += 3;
            } else {
                if (set[i] == c) return true;
                ++i;
            }
        }
        return false;
    }

    bool branch(std::size_t pi, std::size_t ti) {
        if (memo_.empty()) memo_.assign((p_.size() + 1) * (t_.size() + 1), 0);
        auto& slot = memo_[pi * (t_.size() + 1) + ti];
        if (slot == 0) slot = match(pi, ti) ? 2 : 1;
        return slot == 2;
    }

    std::string_view p_, t_;
    std::vector<unsigned char> memo_;
};

}  // namespace

bool glob(std::string_view pattern, std::string_view text) {
    // The common shapes without the matcher: a plain name, and "*" before one.
    constexpr std::string_view kMeta = "*?[";
    if (pattern.find_first_of(kMeta) == std::string_view::npos) return pattern == text;
    if (pattern.size() > 1 && pattern.front() == '*' && pattern.find_first_of(kMeta, 1) == std::string_view::npos) {
        const std::string_view tail = pattern.substr(1);
        return text.ends_with(tail) && text.substr(0, text.size() - tail.size()).find('/') == std::string_view::npos;
    }
    return Glob(pattern, text).match(0, 0);
}

std::optional<Rule> parse_line(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    Rule rule;
    if (line.front() == '!') {
        rule.negate = true;
        line.remove_prefix(1);
    } else if (line.front() == '\\') {
        line.remove_prefix(1);
    }
    if (line.empty()) return std::nullopt;
    rule.dir_only = line.back() == '/';
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    rule.anchored = line.find('/') != std::string_view::npos;
    while (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;
    rule.pattern = std::string(line);
    return rule;
}

std::vector<Rule> parse(std::string_view text) {
    std::vector<Rule> rules;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (auto rule = parse_line(text.substr(at, end - at))) rules.push_back(std::move(*rule));
        at = end + 1;
    }
    return rules;
}

std::vector<Rule> load_fd(int fd) {
    if (fd < 0) return {};
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok || !common::is_valid_utf8(text)) return {};
    return parse(text);
}

Verdict ignored(const std::vector<Rule>& rules, std::string_view rel_path, bool is_dir) {
    Verdict verdict = Verdict::NoMatch;
    const std::size_t slash = rel_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    for (const auto& rule : rules) {
        if (rule.dir_only && !is_dir) continue;
        if (glob(rule.pattern, rule.anchored ? rel_path : name))
            verdict = rule.negate ? Verdict::NotIgnored : Verdict::Ignored;
    }
    return verdict;
}

}  // namespace quorvy::agent_code::gitignore
