#include "mcp/server/redact.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "common/text.hpp"

namespace quorvy::mcp::redact {

using common::json::Json;

namespace {

// Patterns are matched byte by byte (Latin-1 mode): every pattern is ASCII,
// word boundaries and white space are ASCII, and bytes that are not valid
// UTF-8 pass through untouched. White space is space, \t, \n, \v, \f, \r.
#define QV_WS "\\t\\n\\x0B\\f\\r "

RE2::Options options(bool case_sensitive, bool dot_nl = false) {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(case_sensitive);
    o.set_dot_nl(dot_nl);
    o.set_log_errors(false);
    return o;
}

// Each set compiles the first time it is needed, once per process.
namespace pem {
const RE2& RE() {
    static const RE2 re("-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|\\z)",
                        options(true, true));
    return re;
}
}  // namespace pem

namespace connection_string {
const RE2& RE() {
    static const RE2 re("([a-z][a-z0-9+.\\-]*://)([^/" QV_WS ":@]+):([^/" QV_WS "]+)@([^/" QV_WS "@]*)(/|\\?|#|\\z)",
                        options(false));
    return re;
}
}  // namespace connection_string

namespace credential_kv {
const RE2& RE() {
    static const RE2 re("((?:\\A|[" QV_WS ";,&(])"
                        "(?:password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?token|"
                        "refresh[_-]?token|client[_-]?secret|auth[_-]?token|private[_-]?key)"
                        "[" QV_WS "]*[=:][" QV_WS "]*)"
                        "(\"[^\"]*\"|'[^']*'|[^" QV_WS ";,&)]+)",
                        options(false));
    return re;
}
}  // namespace credential_kv

namespace auth_scheme {
const RE2& RE() {
    static const RE2 re("\\b(Bearer|Basic|Token)[" QV_WS "]+[A-Za-z0-9._~+/=\\-]{8,}", options(false));
    return re;
}
}  // namespace auth_scheme

namespace vendor {
// In order: Anthropic keys, other AI vendors' secret keys, GitHub tokens,
// Slack tokens, AWS access key ids, Google API keys, JSON Web Tokens. Each
// pattern carries the literals one of which any match contains, so a text
// without them skips the pattern.
struct Shape {
    std::unique_ptr<RE2> re;
    std::vector<std::string_view> needs;
};

const std::vector<Shape>& RE() {
    static const std::vector<Shape> set = [] {
        std::vector<Shape> out;
        auto add = [&out](const char* pattern, std::vector<std::string_view> needs) {
            out.push_back({std::make_unique<RE2>(pattern, options(true)), std::move(needs)});
        };
        add("\\bsk-ant-[A-Za-z0-9_\\-]{16,}", {"sk-ant-"});
        add("\\bsk-[A-Za-z0-9_\\-]{16,}", {"sk-"});
        add("\\bgh[pousr]_[A-Za-z0-9]{16,}", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"});
        add("\\bxox[baprs]-[A-Za-z0-9\\-]{10,}", {"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-"});
        add("\\bAKIA[A-Z0-9]{16}\\b", {"AKIA"});
        add("\\bAIza[A-Za-z0-9_\\-]{35}\\b", {"AIza"});
        add("\\bey[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}", {"ey"});
        return out;
    }();
    return set;
}
}  // namespace vendor

namespace media_key_attr {
// The whole attribute name is captured so that longer names that merely
// start the same way (data-encrypted, data-enc-keys) are recognised and kept.
const RE2& RE() {
    static const RE2 re("[" QV_WS "]*\\b(data-enc[A-Za-z0-9_\\-]*)"
                        "(?:[" QV_WS "]*=[" QV_WS "]*(?:\"[^\"]*\"|'[^']*'|[^" QV_WS "\"'>]+))?",
                        options(false));
    return re;
}
}  // namespace media_key_attr

#undef QV_WS

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }
std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

constexpr int MAX_GROUPS = 6;
using Groups = std::array<re2::StringPiece, MAX_GROUPS>;

// Replaces every non-overlapping match from left to right with what `append`
// writes for it. Returns false, leaving `out` alone, when nothing matches or
// every match was written back as it stood.
template <class Append>
bool replace_all(const RE2& re, std::string_view text, std::string& out, Append&& append) {
    const int groups = std::min(re.NumberOfCapturingGroups() + 1, MAX_GROUPS);
    const re2::StringPiece whole = piece(text);
    Groups sub;
    std::size_t pos = 0;
    bool matched = false;
    bool changed = false;
    std::string result;
    while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, sub.data(), groups)) {
        const auto begin = static_cast<std::size_t>(sub[0].data() - text.data());
        const auto end = begin + sub[0].size();
        if (!matched) {
            result.reserve(text.size() + text.size() / 8 + 64);
            matched = true;
        }
        result.append(text.substr(pos, begin - pos));
        const std::size_t written = result.size();
        append(result, sub);
        changed = changed || std::string_view(result).substr(written) != view(sub[0]);
        if (end == begin) {  // an empty match: keep the next byte and move on
            if (begin < text.size()) result.push_back(text[begin]);
            pos = begin + 1;
        } else {
            pos = end;
        }
    }
    if (!changed) return false;
    if (pos < text.size()) result.append(text.substr(pos));
    out = std::move(result);
    return true;
}

// Runs one stage over the current text: `current` holds the text once a stage
// has changed it, else the caller's text is still the current one.
struct Pipeline {
    std::string_view original;
    std::string current;
    bool changed = false;

    std::string_view text() const { return changed ? std::string_view(current) : original; }

    template <class Append>
    void stage(const RE2& re, Append&& append) {
        std::string out;
        if (replace_all(re, text(), out, std::forward<Append>(append))) {
            current = std::move(out);
            changed = true;
        }
    }
};

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool contains_data_enc(std::string_view text) {
    constexpr std::string_view needle = "data-enc";
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if ((text[i] | 0x20) != 'd') continue;
        std::size_t k = 1;
        while (k < needle.size() && common::ascii_lower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// One run of the five stages: the new text, or none when nothing changed.
std::optional<std::string> one_pass(std::string_view text) {
    Pipeline p{text, {}, false};

    // A header is needed for a key block; skip the pattern without one.
    if (contains(p.text(), "-----BEGIN "))
        p.stage(pem::RE(), [](std::string& out, const Groups&) { out += PRIVATE_KEY_MARKER; });

    if (contains(p.text(), "://"))
        p.stage(connection_string::RE(), [](std::string& out, const Groups& g) {
            out += view(g[1]);
            out += view(g[2]);
            out += ':';
            out += MARKER;
            out += '@';
            out += view(g[4]);
            out += view(g[5]);
        });

    p.stage(credential_kv::RE(), [](std::string& out, const Groups& g) {
        if (view(g[2]).starts_with("<REDACTED")) {
            out += view(g[0]);
        } else {
            out += view(g[1]);
            out += MARKER;
        }
    });

    p.stage(auth_scheme::RE(), [](std::string& out, const Groups& g) {
        out += view(g[1]);
        out += ' ';
        out += MARKER;
    });

    for (const auto& shape : vendor::RE()) {
        bool present = false;
        for (auto needle : shape.needs) present = present || contains(p.text(), needle);
        if (present) p.stage(*shape.re, [](std::string& out, const Groups&) { out += MARKER; });
    }

    if (!p.changed) return std::nullopt;
    return std::move(p.current);
}

// A replacement can join text into a new credential shape (a quoted value
// that held a space is gone, so a URL before it now runs to the text's end);
// the stages run again until the text no longer changes, so that a scrubbed
// text scrubs to itself. Texts without a match take one run. None when the
// text stays as it is.
std::optional<std::string> scrub_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto out = one_pass(text);
    if (!out) return std::nullopt;
    for (int round = 0; round < 8; ++round) {
        auto again = one_pass(*out);
        if (!again) break;
        out = std::move(again);
    }
    return out;
}

// Removes the encrypted-media key attributes; false when there are none.
bool remove_media_keys(std::string_view text, std::string& out) {
    if (!contains_data_enc(text)) return false;
    return replace_all(media_key_attr::RE(), text, out, [](std::string& kept, const Groups& g) {
        const std::string name = common::ascii_lower(view(g[1]));
        if (name != "data-enc" && name != "data-enc-key") kept += view(g[0]);
    });
}

// scrub_all's text, or none when it stays as it is.
std::optional<std::string> scrub_all_text(std::string_view text) {
    auto out = scrub_text(text);
    // Removing an attribute can join the text around it into a new credential
    // shape (a URL split by the attribute); scrub again until nothing changes,
    // so that a scrubbed text scrubs to itself.
    for (int round = 0; round < 8; ++round) {
        std::string removed;
        if (!remove_media_keys(out ? std::string_view(*out) : text, removed)) break;
        auto again = scrub_text(removed);
        out = again ? std::move(again) : std::move(removed);
    }
    return out;
}

}  // namespace

std::string scrub(std::string_view text) {
    auto out = scrub_text(text);
    return out ? std::move(*out) : std::string(text);
}

std::string scrub_all(std::string_view text) {
    auto out = scrub_all_text(text);
    return out ? std::move(*out) : std::string(text);
}

void scrub_value(Json& root) {
    // Depth-first without recursion: a value from outside may be deep. A
    // member is visited where it ends up, after its object was rebuilt.
    std::vector<Json*> open{&root};
    while (!open.empty()) {
        Json& value = *open.back();
        open.pop_back();
        switch (value.type()) {
            case Json::value_t::string: {
                auto& text = value.get_ref<std::string&>();
                if (auto out = scrub_all_text(text)) text = std::move(*out);
                break;
            }
            case Json::value_t::array:
                for (auto& element : value) open.push_back(&element);
                break;
            case Json::value_t::object: {
                std::vector<std::optional<std::string>> keys;
                keys.reserve(value.size());
                bool any_key = false;
                for (auto it = value.begin(); it != value.end(); ++it) {
                    keys.push_back(scrub_all_text(it.key()));
                    any_key = any_key || keys.back().has_value();
                }
                if (any_key) {
                    Json rebuilt = Json::object();
                    std::size_t i = 0;
                    // operator[] on a key already present replaces its value in place.
                    for (auto it = value.begin(); it != value.end(); ++it, ++i)
                        rebuilt[keys[i] ? *keys[i] : it.key()] = std::move(it.value());
                    value = std::move(rebuilt);
                }
                for (auto& member : value) open.push_back(&member);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace quorvy::mcp::redact
