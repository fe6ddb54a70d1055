// FTP control replies as a server sends them, line by line, and the passive
// ports in 227 and 229 replies.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp/ftp.hpp"

namespace ftp = quorvy::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Kept across lines, since one reply may span several of them.
    ftp::ReplyReader reader;
    std::size_t at = 0;
    // Inclusive, so empty input or text after a final newline still feeds one empty line.
    while (at <= text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto step = reader.feed(text.substr(at, end - at));
        if (!step) {
            if (step.error() != ftp::kInvalidSyntax) std::abort();
            // Drops the half-read reply so that the next line starts afresh.
            reader.reset();
        } else if (*step) {
            if ((*step)->code < 100 || (*step)->code > 599) std::abort();
            (void)ftp::epsv_port((*step)->text);
            (void)ftp::pasv_port((*step)->text);
        }
        // For the last line end is text.size(), so this steps past the bound and stops the loop.
        at = end + 1;
    }
    // The port readers also get the whole input, unframed by the reader; port 0 must never come
    // back.
    if (auto port = ftp::pasv_port(text); port && *port == 0) std::abort();
    if (auto port = ftp::epsv_port(text); port && *port == 0) std::abort();
    return 0;
}
