// A usage log in both forms, read as the scan reads a log file: every entry
// has a 13-byte hour, a model and some tokens.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ai_usage_history/ai_usage_history.hpp"

namespace parse = quorvy::ai_usage_history::parse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool codex : {false, true}) {
        std::istringstream in(text);
        for (const auto& e : parse::log_entries(in, codex)) {
            if (e.hour.size() != 13 || e.hour[10] != 'T' || e.model.empty()) std::abort();
            if (e.input == 0 && e.output == 0 && e.cache_read == 0 && e.cache_write == 0) std::abort();
        }
    }
    return 0;
}
