// A LIST answer of a server, as the listing reads it: every entry has a
// shown name below its folder, and the order is total.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/ftp.hpp"

namespace ftp = quorvy::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto lines = ftp::listing_lines(bytes);
    auto entries = ftp::listing_entries(lines, "/", 1781524800);
    if (entries.size() > lines.size()) std::abort();
    for (const auto& e : entries) {
        if (e.name.empty() || e.name.find('/') != std::string::npos || e.name == "..") std::abort();
        if (e.is_dir && e.is_symlink) std::abort();
        if (e.path != "/" + e.name) std::abort();
    }
    for (const auto& line : lines) (void)ftp::parse_mdtm(line);
    ftp::sort_listing(entries);
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].is_dir && !entries[i - 1].is_dir) std::abort();
    return 0;
}
