// Reading the answer out of Claude Code's print-mode JSON output.
#include "agent_code/cli/quick_answer.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::quick_answer {

Result<std::string> read_answer(std::string_view output) {
    std::size_t end = output.size();
    // Lines from the last to the first; a final line feed ends the last line.
    for (;;) {
        const std::size_t nl = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = output.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r' && end < output.size()) line.remove_suffix(1);
        const std::string_view lead = common::trim_unicode_space(line);
        if (!lead.empty() && lead.front() == '{') {
            auto value = common::parse_json(lead);
            if (!value) return std::unexpected("unreadable answer: " + value.error());
            const Json& v = *value;
            const Json* result = v.is_object() && v.contains("result") ? &v["result"] : nullptr;
            if (v.is_object() && v.contains("is_error") && v["is_error"] == true) {
                // A blank message tells the user nothing: it reads as an error without one.
                if (result && result->is_string() &&
                    !common::trim_unicode_space(result->get_ref<const std::string&>()).empty())
                    return std::unexpected(
                        std::string(unicode::first_chars(result->get_ref<const std::string&>(), kMaxErrorChars)));
                return std::unexpected(std::string("Claude Code answered with an error"));
            }
            if (result && result->is_string()) {
                const std::string_view text = common::trim_unicode_space(result->get_ref<const std::string&>());
                if (!text.empty()) return std::string(text);
            }
            return std::unexpected(std::string("empty answer"));
        }
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    return std::unexpected(std::string("no answer"));
}

}  // namespace quorvy::agent_code::quick_answer
