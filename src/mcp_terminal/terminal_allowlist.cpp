#include "mcp_terminal/terminal_allowlist.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace quorvy::mcp::terminal_allowlist {
namespace {

// The first `limit` code points of a text (the text is valid UTF-8).
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t at = 0, count = 0;
    while (at < text.size() && count < limit) {
        at += common::utf8_step(text, at).length;
        ++count;
    }
    return text.substr(0, at);
}

}  // namespace

std::optional<std::string> sanitize_id(std::string_view raw) {
    const std::string_view id = common::trim_unicode_space(raw);
    if (id.empty() || id.size() > MAX_ID_BYTES) return std::nullopt;
    if (id.starts_with("team:")) return std::nullopt;
    if (id.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    if (id.find("..") != std::string_view::npos) return std::nullopt;
    return std::string(id);
}

std::vector<AllowedConnection> usable(const TerminalSettings& settings) {
    std::vector<AllowedConnection> out;
    for (const auto& entry : settings.connections) {
        auto id = sanitize_id(entry.id);
        if (!id) continue;
        if (std::any_of(out.begin(), out.end(), [&](const AllowedConnection& c) { return c.id == *id; })) continue;
        out.push_back({std::move(*id), first_chars(entry.name, MAX_NAME_CHARS), entry.granted_at});
    }
    return out;
}

TerminalSettings set_from(const std::vector<AllowedConnection>& list) { return {usable(TerminalSettings{list})}; }

}  // namespace quorvy::mcp::terminal_allowlist
