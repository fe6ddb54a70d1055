/*
 * Builds double-quoted, escaped renderings of text and paths, and a lossy UTF-8 copy of raw bytes.
 * The path overload feeds its native bytes to the text overload, whose single loop decodes one
 * UTF-8 step at a time, so file names that are not UTF-8 still show every byte.
 */
#include "sync/db/debug_form.hpp"

#include <cstdint>
#include <cstdio>

#include "common/text.hpp"

namespace quorvy::sync {

std::string debug_form(std::string_view text) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const common::Utf8Step step = common::utf8_step(text, i);
        const char32_t cp = step.code_point;
        const std::size_t n = step.length;
        // An undecodable byte is written alone and decoding resumes at the next one, so a bad lead
        // byte does not swallow valid text after it.
        if (step.kind != common::Utf8Step::Kind::Valid) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<std::uint8_t>(text[i])));
            out += buf;
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    out.append(text.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string debug_form(const std::filesystem::path& path) { return debug_form(std::string_view(path.native())); }

std::string lossy_utf8(std::string_view bytes) {
    return common::utf8_lossy(bytes, common::Utf8Replacement::PerByte);
}

}  // namespace quorvy::sync
