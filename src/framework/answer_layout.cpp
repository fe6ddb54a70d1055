#include "framework/answer_layout.hpp"

namespace quorvy::framework {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

// The end of the string or scalar token that starts at i.
std::size_t token_end(std::string_view text, std::size_t i) {
    if (text[i] == '"') {
        for (std::size_t j = i + 1; j < text.size(); ++j) {
            if (text[j] == '\\') ++j;
            else if (text[j] == '"') return j + 1;
        }
        return text.size();
    }
    std::size_t j = i;
    while (j < text.size() && std::string_view(",:]} \n\r\t").find(text[j]) == std::string_view::npos) ++j;
    return j > i ? j : i + 1;
}

}  // namespace

std::string lay_out_answer(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    int depth = 0;
    const auto flat = [&] { return depth > kIndentLevels; };
    const auto line = [&] {
        if (flat()) return;
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    std::size_t at = 0;
    while ((at = skip_space(text, at)) < text.size()) {
        const char c = text[at];
        if (c == '{' || c == '[') {
            const std::size_t after = skip_space(text, at + 1);
            if (after < text.size() && text[after] == (c == '{' ? '}' : ']')) {
                out += c;
                out += text[after];
                at = after + 1;
            } else {
                ++depth;
                out += c;
                line();
                ++at;
            }
        } else if (c == '}' || c == ']') {
            const bool inline_close = flat();
            if (depth > 0) --depth;
            if (!inline_close) line();
            out += c;
            ++at;
        } else if (c == ',') {
            out += ',';
            line();
            ++at;
        } else if (c == ':') {
            out += flat() ? ":" : ": ";
            ++at;
        } else {
            const std::size_t end = token_end(text, at);
            out.append(text.substr(at, end - at));
            at = end;
        }
    }
    return out;
}

}  // namespace quorvy::framework
