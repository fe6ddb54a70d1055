/*
 * Converts byte chunks to text, holding back only a character cut off at the end.
 */
#include "http_stream/utf8.hpp"

#include "common/text.hpp"

namespace quorvy::http_stream {

std::string drain_utf8(std::string& carry) {
    using Kind = common::Utf8Step::Kind;
    std::string out;
    std::string_view s = carry;
    std::size_t p = 0, run = 0;
    while (p < s.size()) {
        const common::Utf8Step step = common::utf8_step(s, p);
        if (step.kind == Kind::Valid) {
            p += step.length;
            continue;
        }
        // The valid run goes out first. For 61 FF E2 82 the result is "a" and U+FFFD, and E2 82
        // stays in carry.
        out.append(s.substr(run, p - run));
        if (step.kind == Kind::Incomplete) {
            // The erase invalidates the view s, so nothing may read it afterwards.
            carry.erase(0, p);
            return out;
        }
        out += "\xEF\xBF\xBD";
        p += step.length;
        run = p;
    }
    out.append(s.substr(run));
    carry.clear();
    return out;
}

std::string lossy_utf8(std::string_view bytes) { return common::utf8_lossy(bytes); }

}  // namespace quorvy::http_stream
