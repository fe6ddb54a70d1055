// Both usage-log line forms, one line after another as a file is read: an
// entry always has a 13-byte hour and some tokens.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai_usage_history/ai_usage_history.hpp"

namespace parse = quorvy::ai_usage_history::parse;

namespace {
void check(const std::optional<parse::Entry>& e) {
    if (!e) return;
    if (e->hour.size() != 13 || e->hour[10] != 'T' || e->model.empty()) std::abort();
    if (e->input == 0 && e->output == 0 && e->cache_read == 0 && e->cache_write == 0) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    parse::CodexState state;
    while (!input.empty()) {
        const std::size_t nl = input.find('\n');
        const std::string_view line = input.substr(0, nl);
        check(parse::claude_line(line));
        check(parse::codex_line(line, state));
        if (nl == std::string_view::npos) break;
        input.remove_prefix(nl + 1);
    }
    return 0;
}
