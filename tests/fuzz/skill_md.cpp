// The SKILL.md parser with the safety warnings: a parsed skill always has a
// valid name and a capped description, and the scan gives at most one warning per rule.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_skills/agent_skills.hpp"
#include "common/text.hpp"

namespace md = quorvy::agent_skills::skill_md;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view text = input.substr(0, cut);
    const std::string_view folder = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    if (auto parsed = md::parse(text, folder)) {
        if (!md::valid_name(parsed->name)) std::abort();
        std::size_t chars = 0;
        for (std::size_t at = 0; at < parsed->description.size(); ++chars)
            at += quorvy::common::utf8_step(parsed->description, at).length;
        if (chars > 1024) std::abort();
    }
    const std::string s = md::slug(text);
    if (!s.empty() && !md::valid_name(s)) std::abort();
    (void)md::unquote(text);
    (void)md::is_script(text);
    if (md::warnings(text).size() > 4) std::abort();
    return 0;
}
