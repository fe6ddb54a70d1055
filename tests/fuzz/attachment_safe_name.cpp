// Safe stored names: never empty, at most 120 characters, free of separators
// and control characters, and the same after a second pass (the store finds a
// copy again by the safe name of its recorded name).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_attachments/agent_attachments.hpp"
#include "common/text.hpp"

namespace att = quorvy::agent_attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string safe = att::safe_name(name);
    if (safe.empty() || !quorvy::common::is_valid_utf8(safe)) std::abort();
    std::size_t chars = 0;
    for (std::size_t at = 0; at < safe.size();) {
        auto step = quorvy::common::utf8_step(safe, at);
        const char32_t c = step.code_point;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == ':' || c == '"' || att::is_format_char(c)) std::abort();
        at += step.length;
        ++chars;
    }
    if (chars > 120 || safe.front() == '.' || safe.back() == '.') std::abort();
    if (att::safe_name(safe) != safe) std::abort();
    (void)att::type_of(safe);
    return 0;
}
