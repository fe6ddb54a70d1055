// The bookmarks rewrite over arbitrary text: the drive's line ends up last and
// once (or gone), and the text settles: each rewrite takes one '\r' off a line
// that ends in "\r\n" (a last line ending in '\r' gains its newline first), so
// a text settles within as many rewrites as it has bytes, and then nothing
// changes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.hpp"
#include "team_drive/host/sidebar.hpp"

namespace gtk = quorvy::team_drive::sidebar_gtk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!quorvy::common::is_valid_utf8(text)) return 0;  // such a file is never rewritten
    std::optional<std::filesystem::path> folder;
    if (data[0] & 1) folder = "/home/u/Quorvy Drive";
    std::string now = text;
    for (std::size_t pass = 0;; ++pass) {
        auto next = gtk::rewritten(now, folder);
        if (!next) break;
        if (pass > text.size() + 2) std::abort();
        now = *next;
    }
    if (folder && !now.ends_with(gtk::folder_url(*folder) + " Quorvy Drive\n")) std::abort();
    if (!folder && now.find(" Quorvy Drive\n") != std::string::npos) {
        // Only lines whose label merely begins with the drive's may remain.
        for (std::size_t at = 0; (at = now.find(" Quorvy Drive\n", at)) != std::string::npos; ++at) {
            auto start = now.rfind('\n', at);
            auto line = now.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
            if (line.find(' ') == std::string::npos) std::abort();
        }
    }
    return 0;
}
