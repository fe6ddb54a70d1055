// A look over a .proto file's text before the compiler parses it: the files
// it imports and how deep its brackets nest. libprotobuf recurses once per
// import level, per nested declaration and per nested option value, without
// a bound of its own that comes before the stack runs out.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "grpc/client.hpp"

namespace quorvy::grpc {
namespace {

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A single cursor, i_, is shared by all the helpers. Each round of run() consumes at least one
// character, so the scan ends on malformed text too; it reports no errors and leaves those to the
// compiler.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    ProtoScan run() {
        ProtoScan out;
        std::size_t depth = 0;
        // Where an import may stand: at the top level, at the start of a statement.
        bool statement_start = true;
        while (skip_space()) {
            const char c = t_[i_];
            if (c == '{' || c == '[' || c == '(' || c == '<') {
                ++i_;
                // The depth is raised before it is compared, so "message M { map<string, int32> m
                // = 1; }" gives 2. All four bracket kinds count alike and are not matched against
                // each other.
                out.deepest = std::max(out.deepest, ++depth);
                statement_start = false;
            } else if (c == '}' || c == ']' || c == ')' || c == '>') {
                ++i_;
                // A stray closing bracket must not take the unsigned depth below zero, where it
                // would wrap to a huge value.
                if (depth > 0) --depth;
                // Only a brace closes a statement: an import may follow "message A {}", but not
                // the ')' of "option (x)".
                statement_start = depth == 0 && c == '}';
            } else if (c == ';') {
                ++i_;
                statement_start = depth == 0;
            } else if (c == '"' || c == '\'') {
                (void)string_literal();
                statement_start = false;
            } else if (ident_start(c)) {
                const std::string_view word = identifier();
                // Inside a message, or later in a statement, "import" is an ordinary identifier
                // and names no file.
                if (statement_start && depth == 0 && word == "import") {
                    if (auto name = import_name()) out.imports.push_back(std::move(*name));
                }
                statement_start = false;
            } else {
                // Digits, operators and other characters are passed one at a time. They also end
                // the statement start, so the "import" in "1import" is not taken for the keyword.
                ++i_;
                statement_start = false;
            }
        }
        return out;
    }

private:
    // Skips white space and comments; false at the end of the text.
    bool skip_space() {
        // Comments and white space may alternate, so the loop runs until neither is found.
        for (;;) {
            while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r' ||
                                      t_[i_] == '\v' || t_[i_] == '\f'))
                ++i_;
            if (i_ + 1 < t_.size() && t_[i_] == '/' && t_[i_ + 1] == '/') {
                const auto end = t_.find('\n', i_);
                i_ = end == std::string_view::npos ? t_.size() : end + 1;
            } else if (i_ + 1 < t_.size() && t_[i_] == '/' && t_[i_ + 1] == '*') {
                const auto end = t_.find("*/", i_ + 2);
                i_ = end == std::string_view::npos ? t_.size() : end + 2;
            } else {
                return i_ < t_.size();
            }
        }
    }

    std::string_view identifier() {
        // Callers have checked that a letter or underscore stands here, so the word is not empty.
        const std::size_t start = i_;
        while (i_ < t_.size() && ident_char(t_[i_])) ++i_;
        return t_.substr(start, i_ - start);
    }

    // One quoted literal with its escapes read as the compiler reads them.
    std::string string_literal() {
        const char quote = t_[i_++];
        std::string out;
        // An unescaped line break ends an unclosed literal and is left in place, so one missing
        // quote does not swallow the following lines.
        while (i_ < t_.size() && t_[i_] != quote && t_[i_] != '\n') {
            // A backslash that is the last character has nothing to escape and is kept as it is.
            if (t_[i_] != '\\' || i_ + 1 >= t_.size()) {
                out += t_[i_++];
                continue;
            }
            const char e = t_[i_ + 1];
            i_ += 2;
            switch (e) {
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                case 'x':
                case 'X': {
                    // At most two digits are read: \x41 gives 4 * 16 + 1 = 65, the letter A. With
                    // no digit the result is a zero byte.
                    int v = 0, n = 0;
                    while (n < 2 && i_ < t_.size() && hex_value(t_[i_]) >= 0) v = v * 16 + hex_value(t_[i_++]), ++n;
                    out += static_cast<char>(v);
                    break;
                }
                case 'u':
                case 'U': {
                    std::uint32_t v = 0;
                    // Eight hexadecimal digits fill the 32 bits of v exactly, so the loop cannot
                    // overflow it.
                    const int digits = e == 'u' ? 4 : 8;
                    for (int n = 0; n < digits && i_ < t_.size() && hex_value(t_[i_]) >= 0; ++n)
                        v = v * 16 + static_cast<std::uint32_t>(hex_value(t_[i_++]));
                    common::append_utf8(out, static_cast<char32_t>(v));
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        // The first digit is already in e, so up to two more follow: \101 goes 1,
                        // 8, 65, the letter A.
                        int v = e - '0';
                        for (int n = 0; n < 2 && i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '7'; ++n)
                            v = v * 8 + (t_[i_++] - '0');
                        out += static_cast<char>(v);
                    } else {
                        // An escaped quote or backslash stands for itself, as does any other
                        // character without a case above.
                        out += e;
                    }
            }
        }
        if (i_ < t_.size() && t_[i_] == quote) ++i_;
        return out;
    }

    // After "import": an optional "public" or "weak", then the name as one
    // or more adjacent literals.
    std::optional<std::string> import_name() {
        if (!skip_space()) return std::nullopt;
        if (ident_start(t_[i_])) {
            const std::size_t at = i_;
            const std::string_view word = identifier();
            if (word != "public" && word != "weak") {
                // The cursor goes back to the start of the word, so run() reads it again as an
                // ordinary identifier.
                i_ = at;
                return std::nullopt;
            }
            // The end of the text must be ruled out again before t_[i_] is read below.
            if (!skip_space()) return std::nullopt;
        }
        // At least one literal is required here; otherwise a missing name would come back as an
        // empty one.
        if (t_[i_] != '"' && t_[i_] != '\'') return std::nullopt;
        std::string name;
        while (skip_space() && (t_[i_] == '"' || t_[i_] == '\'')) name += string_literal();
        // Literals are joined across spaces and comments: "a/" "b.proto" gives a/b.proto. The
        // cursor stops at the first other character, usually the ';' that run() needs to see the
        // next statement start.
        return name;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

// Imports come back in the order of the text, repeats included. The source tree uses them to set
// the depth of files not yet opened, and compares the deepest nesting with its limit before the
// compiler gets the bytes.
ProtoScan scan_proto(std::string_view text) { return Scanner(text).run(); }

}  // namespace quorvy::grpc
