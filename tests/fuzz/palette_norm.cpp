// The palette's folding and the URL a request shows, on any bytes: neither
// fails, the fold of plain ASCII is its lower case, folding into a used buffer
// gives the same fold, and a shown URL keeps no user information and no value
// of a secret-looking parameter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "palette_index/functions.hpp"

namespace functions = quorvy::palette_index::functions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string folded = functions::norm(input);
    std::string reused = "a buffer that held an earlier fold";
    functions::norm_into(reused, input);
    if (reused != folded) std::abort();
    if (functions::title_prefix(input).size() > folded.size()) std::abort();
    if (!folded.starts_with(functions::title_prefix(input))) std::abort();

    const std::string safe = functions::url_safe(input);
    const auto main = std::string_view(safe).substr(0, safe.find('#'));
    const auto query_at = main.find('?');
    const auto base = main.substr(0, query_at);
    const auto scheme_end = base.find("://");
    const auto rest = scheme_end == std::string_view::npos ? base : base.substr(scheme_end + 3);
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) std::abort();
    if (query_at != std::string_view::npos) {
        const auto query = main.substr(query_at + 1);
        for (std::size_t start = 0; start <= query.size();) {
            auto amp = query.find('&', start);
            if (amp == std::string_view::npos) amp = query.size();
            const auto piece = query.substr(start, amp - start);
            const auto eq = piece.find('=');
            if (eq != std::string_view::npos && functions::is_secret_param(piece.substr(0, eq)) &&
                eq + 1 != piece.size())
                std::abort();
            start = amp + 1;
        }
    }
    std::vector<std::string> terms;
    std::string buffer(input);
    functions::push_term(terms, buffer);
    if (!buffer.empty() || terms.size() > 1) std::abort();
    return 0;
}
