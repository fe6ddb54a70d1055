// The .gitignore reader and the byte glob: a .gitignore text, a NUL, then a
// path. Every rule is well formed and matching always ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_code/files/gitignore.hpp"

namespace gi = quorvy::agent_code::gitignore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view text = input.substr(0, cut);
    const std::string_view path = cut == std::string_view::npos ? std::string_view("a/b/c") : input.substr(cut + 1);
    const auto rules = gi::parse(text);
    for (const auto& rule : rules) {
        if (rule.pattern.empty() || rule.pattern.front() == '/' || rule.pattern.back() == '/') std::abort();
        (void)gi::glob(rule.pattern, path);
    }
    (void)gi::ignored(rules, path, true);
    (void)gi::ignored(rules, path, false);
    // The whole text as one pattern, and a pattern matches itself when it holds no special byte.
    (void)gi::glob(text, path);
    if (path.find_first_of("*?[") == std::string_view::npos && !gi::glob(path, path)) std::abort();
    return 0;
}
