// The text side of a palette search on any bytes: a query (before the first
// line feed) split into terms, their trigram expression, and the snippet cut
// from a block text (after it). Terms are folded, distinct and at most as
// many as the query has characters; the expression quotes every trigram; a
// snippet's ranges lie inside its text, ascending, neither overlapping nor
// touching.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "palette_index/functions.hpp"
#include "palette_index/search.hpp"

namespace search = quorvy::palette_index::search;
namespace functions = quorvy::palette_index::functions;

namespace {

// A block's text is at most 4,096 bytes; a query at most 200 characters.
constexpr std::size_t kMaxBlock = 4096;
constexpr std::size_t kMaxQuery = 800;

std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto step = quorvy::common::utf8_step(text, at);
        if (step.kind != quorvy::common::Utf8Step::Kind::Valid) std::abort();
        n += step.code_point > 0xFFFF ? 2 : 1;
        at += step.length;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line = input.find('\n');
    const auto query = input.substr(0, std::min(line, kMaxQuery));
    const auto block = line == std::string_view::npos ? std::string_view() : input.substr(line + 1, kMaxBlock);

    const auto terms = search::split_terms(query);
    if (terms.size() > query.size()) std::abort();
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (terms[i].empty() || terms[i].front() == ' ' || terms[i].back() == ' ') std::abort();
        if (terms[i].find("  ") != std::string::npos) std::abort();
        for (std::size_t j = 0; j < i; ++j)
            if (terms[i] == terms[j]) std::abort();
    }

    if (auto expr = search::trigram_expr(terms)) {
        // "t" AND "t" ...: every quote inside a trigram is doubled.
        std::size_t quotes = 0;
        for (char c : *expr) quotes += c == '"';
        if (quotes % 2 != 0 || expr->front() != '"' || expr->back() != '"') std::abort();
    }

    if (auto snippet = search::cut_snippet(block, terms)) {
        if (!quorvy::common::is_valid_utf8(snippet->text)) std::abort();
        const std::size_t units = utf16_length(snippet->text);
        std::uint32_t last_end = 0;
        for (std::size_t i = 0; i < snippet->ranges.size(); ++i) {
            const auto& r = snippet->ranges[i];
            if (r.start >= r.end || r.end > units) std::abort();
            if (i > 0 && r.start <= last_end) std::abort();
            last_end = r.end;
        }
    }
    return 0;
}
