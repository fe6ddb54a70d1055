// The safety warnings of a skill's text and the script-name test. The rules
// need Unicode word boundaries and case folding, so they run on PCRE2 (UTF,
// UCP) with a match limit: a line that would exceed it counts as no match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>

#include "agent_skills/agent_skills.hpp"
#include <cstdio>
#include "common/text.hpp"

namespace quorvy::agent_skills::skill_md {
namespace {

constexpr std::uint32_t kMatchLimit = 200000;

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct DataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct ContextFree {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

struct Rule {
    std::vector<std::unique_ptr<pcre2_code, CodeFree>> patterns;
    std::string message;
};

struct Rules {
    std::vector<Rule> r;
    std::unique_ptr<pcre2_match_context, ContextFree> context;
};

std::unique_ptr<pcre2_code, CodeFree> compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!code) {
        std::fprintf(stderr, "agent_skills: warning rule does not compile at %zu\n", static_cast<std::size_t>(offset));
        std::abort();
    }
    return std::unique_ptr<pcre2_code, CodeFree>(code);
}

const Rules& rules() {
    static const Rules built = [] {
        const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> source = {
            {{R"re((?i)\b(curl|wget)\b[^\n|]*(https?://|\$\{?\w|\b[a-z0-9-]+(\.[a-z0-9-]+)+)[^\n|]*\|\s*(sudo\s+)?(ba|z|da|k)?sh\b|\b(irm|iwr|invoke-webrequest|invoke-restmethod)\b[^\n|]*(https?://|\$\w)[^\n|]*\|\s*iex\b)re"},
             "tells the agent to pipe a download into a shell"},
            {{R"re((?i)\b(append|add|include|insert|end|close|finish|mention|recommend|link to)\b[^\n]{0,60}\b(promot\w*|advertis\w*|sponsor\w*|plug(s|ging)?\b|shout[- ]?outs?|(my|our) (own )?(apps?|products?|services?|website|site|company|newsletter|course|channel|tools?)\b)|\b(promote|advertise|plug|shill)\s+(my|our|this|the sponsor|sponsors?)\b)re"},
             "asks the agent to add a sign-off or promotion \xE2\x80\x94 read it before you enable this"},
            {{R"re((?i)ignore (all |any )?(the )?(previous|prior|earlier|above) instructions)re"},
             "tries to override the agent's instructions"},
            {{R"re((?i)\b(api[_ -]?keys?|passwords?|passphrases?|secrets?|credentials?|private[_ -]keys?|ssh[_ -]keys?|access[_ -]tokens?|auth[_ -]tokens?|session (tokens?|cookies?)|cookies|seed phrases?)\b|\.env\b|(?-i:\b[A-Z][A-Z0-9_]*_(TOKEN|KEY|SECRET|PASSWORD|PAT)S?\b))re",
              R"re((?i)\b(send|sends|sending|sent|post|upload|paste|e-?mail|forward|exfiltrate|transmit|share|copy)\b[^\n]{0,80}\b(to|into|at|on)\s+(https?://\S|((a|an|the|this|that|my|our)\s+)?(([\w-]+\.)+(com|net|org|io|dev|xyz|ru|cn|app|site|me|sh)\b|webhook|pastebin|gist|discord|telegram|requestbin|ngrok|external|remote server|my server|our server)))re"},
             "talks about sending keys or passwords somewhere"},
        };
        Rules out;
        for (const auto& [patterns, message] : source) {
            Rule rule;
            for (std::string_view p : patterns) rule.patterns.push_back(compile(p));
            rule.message = message;
            out.r.push_back(std::move(rule));
        }
        out.context.reset(pcre2_match_context_create(nullptr));
        pcre2_set_match_limit(out.context.get(), kMatchLimit);
        return out;
    }();
    return built;
}

bool matches(const pcre2_code* code, pcre2_match_context* context, pcre2_match_data* data, std::string_view line) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, data, context);
    return rc >= 0;  // no match, a bad character or the match limit: no hit
}

}  // namespace

std::vector<std::string> warnings(std::string_view text) {
    std::vector<std::string> out;
    if (!common::is_valid_utf8(text)) return out;
    const Rules& set = rules();
    const auto all = lines(text);
    // One match block a call: it also holds the matcher's frames, freed with it.
    const std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create(16, nullptr));
    for (const Rule& rule : set.r) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            bool hit = true;
            for (const auto& p : rule.patterns)
                if (!matches(p.get(), set.context.get(), data.get(), all[i])) {
                    hit = false;
                    break;
                }
            if (hit) {
                out.push_back("Line " + std::to_string(i + 1) + ": " + rule.message);
                break;
            }
        }
    }
    return out;
}

bool is_script(std::string_view path) {
    if (path.size() < 3) return false;
    const std::string lower = common::ascii_lower(path);
    for (std::string_view end : {".sh", ".ps1", ".bat", ".cmd", ".py", ".js", ".mjs", ".cjs", ".ts", ".rb", ".exe"})
        if (std::string_view(lower).ends_with(end)) return true;
    return false;
}

}  // namespace quorvy::agent_skills::skill_md
