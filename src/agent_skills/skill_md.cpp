// The SKILL.md parser: front matter with name and description, then the body.
#include "agent_skills/agent_skills.hpp"
#include "common/text.hpp"

namespace quorvy::agent_skills::skill_md {
namespace {

using common::trim_unicode_space;

constexpr std::size_t kNameMax = 64;
constexpr std::size_t kDescriptionChars = 1024;

// The first n characters (scalar values) of a text; ill-formed bytes count as one each.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < n; ++count) at += common::utf8_step(text, at).length;
    return std::string(text.substr(0, at));
}

bool indented_or_blank(std::string_view line) {
    return line.empty() || line.front() == ' ' || line.front() == '\t' || trim_unicode_space(line).empty();
}

std::optional<std::string> value_of(const std::vector<std::string_view>& front, std::string_view key) {
    for (std::size_t i = 0; i < front.size(); ++i) {
        const std::string_view line = front[i];
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        const std::string_view rest = trim_unicode_space(line.substr(key.size() + 1));
        if (!(rest.empty() || rest == ">" || rest == "|" || rest == ">-" || rest == "|-")) return unquote(rest);
        std::string joined;
        for (std::size_t j = i + 1; j < front.size() && indented_or_blank(front[j]); ++j) {
            const std::string_view part = trim_unicode_space(front[j]);
            if (part.empty()) continue;
            if (!joined.empty()) joined += ' ';
            joined += part;
        }
        return joined;
    }
    return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

}  // namespace

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kNameMax || name.front() == '-' || name.back() == '-') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string slug(std::string_view text) {
    const std::string_view t = trim_unicode_space(text);
    std::string out;
    for (std::size_t at = 0; at < t.size();) {
        const auto step = common::utf8_step(t, at);
        const char c = t[at];
        at += step.length;
        if (step.length == 1 && c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (step.length == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            out += c;
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.size() > kNameMax) out.resize(kNameMax);
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

std::string unquote(std::string_view value) {
    const std::string_view v = trim_unicode_space(value);
    if (v.size() < 2 || v.front() != v.back() || (v.front() != '"' && v.front() != '\'')) return std::string(v);
    std::string out(v.substr(1, v.size() - 2));
    replace_all(out, "\\\"", "\"");
    replace_all(out, "''", "'");
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<ParsedSkill> parse(std::string_view text, std::string_view folder_name) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    const auto all = lines(text);
    if (all.empty() || trim_unicode_space(all[0]) != "---") return std::nullopt;
    std::size_t close = 1;
    while (close < all.size() && trim_unicode_space(all[close]) != "---") ++close;
    if (close >= all.size()) return std::nullopt;
    const std::vector<std::string_view> front(all.begin() + 1, all.begin() + static_cast<std::ptrdiff_t>(close));

    std::string body;
    for (std::size_t i = close + 1; i < all.size(); ++i) {
        if (i > close + 1) body += '\n';
        body += all[i];
    }
    ParsedSkill out;
    out.body = std::string(trim_unicode_space(body));
    out.name = slug(value_of(front, "name").value_or(""));
    if (!valid_name(out.name)) out.name = slug(folder_name);
    if (!valid_name(out.name)) return std::nullopt;
    out.description = first_chars(value_of(front, "description").value_or(""), kDescriptionChars);
    return out;
}

}  // namespace quorvy::agent_skills::skill_md
